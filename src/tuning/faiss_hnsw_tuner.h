// M, efConstruction and efSearch of a FAISS HNSW index on the CPU, from the
// calibration tables with heuristic fallbacks and the caller's overrides.
// Plain C++; faiss_hnsw_tuning_routine.h gives the same result as an R list.
#pragma once

#include <cstdint>
#include <string>

namespace vondrel {
namespace tuning {

struct HnswTuning {
    int32_t m;
    int32_t ef_construction;
    int32_t ef_search;
    std::string rule;
    std::string policy;
    bool high_dim;
    bool low_dim;
    bool large_n;
    bool small_k;
    bool large_k;
    bool non_euclidean;
    std::string shape_group;
    int32_t k_bucket;
    int32_t target_recall_code;
    std::string benchmark_basis;
    std::string benchmark_source;
    bool tuning_benchmark_target_met;
    int32_t requested_m;  // the tuner's own values, before overrides and clamps
    int32_t requested_ef_construction;
    int32_t requested_ef_search;
    double target_recall;  // the bucket
};

// Integer arguments may be R's NA (the smallest int32): not given.
HnswTuning tune_faiss_hnsw(int32_t n, int32_t p, int32_t k, const std::string& metric,
                           double target_recall, int32_t m, int32_t ef_construction,
                           int32_t ef_search, bool manual);

}  // namespace tuning
}  // namespace vondrel
