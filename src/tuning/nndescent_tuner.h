// NN-descent parameters: cuVS NN-descent, the native CPU NN-descent engine
// (its pool_size, n_iters, max_candidates and n_random_projections arguments)
// and the FAISS NN-descent route.
#pragma once

#include <cstdint>
#include <string>

#include "tuning/tuner_common.h"

namespace vondrel {
namespace tuning {

// The applied values satisfy k <= graph_degree <= intermediate_graph_degree, with k taken as 1
// when it is not positive.
struct CuvsNndescentTuning {
    int32_t graph_degree;
    int32_t intermediate_graph_degree;
    int32_t max_iterations;
    // The requested_* fields are never NA for an omitted argument: they then hold the tuned value
    // before limiting.
    int32_t requested_graph_degree;
    int32_t requested_intermediate_graph_degree;
    int32_t requested_max_iterations;
    TunerResultFields fields;  // with tuning_backend and tuning_method
    // Set from a million rows here, but from 50000 in CpuNndescentTuning, so the two flags are not
    // comparable.
    bool tuning_large_n;
    bool tuning_small_k;
    bool tuning_large_k;
};

CuvsNndescentTuning tune_cuvs_nndescent(int32_t n, int32_t p, int32_t k, const std::string& metric,
                                        double target_recall, int32_t graph_degree,
                                        int32_t intermediate_graph_degree,
                                        int32_t max_iterations, bool manual);

// max_candidates is never below pool_size.
struct CpuNndescentTuning {
    int32_t pool_size;
    int32_t n_iters;
    int32_t max_candidates;
    int32_t n_random_projections;
    TunerResultFields fields;
    bool tuning_large_n;
    bool tuning_small_k;
};

CpuNndescentTuning tune_cpu_nndescent(int32_t n, int32_t p, int32_t k, const std::string& metric,
                                      double target_recall);

// Carries no requested_* fields, so a caller that must report a limited argument has to keep its
// own copy.
struct FaissNndescentTuning {
    int32_t graph_k;
    int32_t n_iter;
    int32_t search_l;
    KOnlyTuning k_class;
};

// NA arguments take defaults derived from k; manual affects only k_class.
FaissNndescentTuning tune_faiss_nndescent(int32_t k, int32_t graph_k, int32_t n_iter,
                                          int32_t search_l, bool manual);

}  // namespace tuning
}  // namespace vondrel
