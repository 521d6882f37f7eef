// Degrees of the pruned candidate graphs: the native NSG-style and
// Vamana-style graphs (r, the seed graph's backend and width, Vamana's alpha)
// and the FAISS NSG route.
#pragma once

#include <cstdint>
#include <string>

#include "tuning/nndescent_tuner.h"

namespace vondrel {
namespace tuning {

struct NativeNsgTuning {
    int32_t r;
    int32_t graph_k;  // equal to seed_k
    int32_t requested_r;
    int32_t requested_graph_k;
    int32_t graph_k_cap;
    std::string seed_backend;
    TunerResultFields fields;
    bool tuning_large_k;
    bool tuning_high_dim;
};

NativeNsgTuning tune_native_nsg(int32_t n, int32_t p, int32_t k, const std::string& metric,
                                const std::string& device, double target_recall, int32_t r,
                                int32_t graph_k);

struct VamanaTuning {
    int32_t r;
    int32_t search_l;  // equal to seed_k
    double alpha;
    int32_t requested_r;
    int32_t requested_search_l;
    double requested_alpha;
    std::string seed_backend;
    TunerResultFields fields;
    bool tuning_large_k;
    bool tuning_high_dim;
};

VamanaTuning tune_vamana(int32_t n, int32_t p, int32_t k, const std::string& metric,
                         const std::string& device, double target_recall, int32_t r,
                         int32_t search_l, double alpha);

struct FaissNsgTuning {
    int32_t r;
    int32_t search_l;
    int32_t build_type;
    KOnlyTuning k_class;
};

FaissNsgTuning tune_faiss_nsg(int32_t k, int32_t r, int32_t search_l, int32_t build_type,
                              bool manual);

}  // namespace tuning
}  // namespace vondrel
