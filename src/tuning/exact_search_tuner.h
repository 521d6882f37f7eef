// Exact (recall 1) search tuners: threads, queries per search call, reuse of a
// fitted index or of GPU resources, the route name and the input layout, for
// the CPU and CUDA exact, brute-force and flat methods.
#pragma once

#include <cstdint>
#include <string>

#include "tuning/tuner_common.h"
#include "tuning/tuner_tables.h"

namespace vondrel {
namespace tuning {

struct ExactSearchTuning {
    bool cuda = false;  // the CUDA tuners add faiss_gpu_reuse_resources
    TunerResultFields fields;  // with tuning_metric_aware, tuning_backend, tuning_method
    int32_t recommended_n_threads = 0;
    int32_t query_batch_size = 0;
    bool faiss_gpu_reuse_resources = false;  // CUDA only
    bool cache_fitted_indexes = false;
    std::string recommended_output;
    std::string result_backend;
    std::string resolved_backend;
    std::string distance_type;
    std::string input_type;
    std::string input_layout;
    bool tuning_large_n = false;
    bool tuning_small_k = false;
    bool tuning_large_k = false;
};

ExactSearchTuning tune_exact_search(ExactFamily family, int32_t n, int32_t p, int32_t k,
                                    const std::string& metric, double target_recall);

}  // namespace tuning
}  // namespace vondrel
