// cuVS CAGRA graph and search parameters, the CAGRA build algorithm, and the
// cuVS HNSW index built from a CAGRA graph (searched through a CPU hierarchy).
#pragma once

#include <cstdint>
#include <string>

#include "tuning/tuner_common.h"

namespace vondrel {
namespace tuning {

// The R glue copies this struct into a named list one member at a time, so a new member does not
// reach R until nn_tune_cuvs_cagra_cpp adds it too. The results common to several tuners sit in
// `fields` and go through add_tuner_result_fields.
struct CagraTuning {
    int32_t graph_degree;
    int32_t intermediate_graph_degree;
    int32_t search_width;
    int32_t itopk_size;
    std::string cagra_build_algo;
    int32_t requested_graph_degree;
    int32_t requested_intermediate_graph_degree;
    int32_t requested_search_width;
    int32_t requested_itopk_size;
    TunerResultFields fields;  // with tuning_metric_aware
    bool tuning_large_n;
    bool tuning_small_n;
    bool tuning_high_dim;
    bool tuning_compact_build;
    bool tuning_small_k;
    bool tuning_large_k;
};

// The glue forwards R integers without checking them, so a missing value arrives here as R's NA
// integer, the smallest int32_t, and not as zero.
CagraTuning tune_cuvs_cagra(int32_t n, int32_t p, int32_t k, const std::string& metric,
                            double target_recall, int32_t graph_degree,
                            int32_t intermediate_graph_degree, int32_t search_width,
                            int32_t itopk_size, bool manual);

// Also exported to R on its own, so the build algorithm can be asked for without running a whole
// tuning.
std::string cagra_build_algo_for(int32_t n, int32_t p, int32_t k, bool allow_iterative,
                                 bool compact_build, const std::string& build_algo);

// Unlike CagraTuning, this struct holds the class and benchmark results as separate members, which
// the glue hands over one by one.
struct CuvsHnswTuning {
    int32_t graph_degree;
    int32_t intermediate_graph_degree;
    int32_t ef;
    // There is no requested_ twin for this member; the glue reports the same value as both
    // n_threads and requested_n_threads.
    int32_t n_threads;
    std::string cagra_build_algo;
    int32_t requested_graph_degree;
    int32_t requested_intermediate_graph_degree;
    int32_t requested_ef;
    double target_recall;  // the bucket, also reported as requested_target_recall
    std::string tuning_policy;
    std::string tuning_rule;
    bool tuning_low_dim;
    bool tuning_high_dim;
    bool tuning_large_n;
    bool tuning_large_k;
    std::string shape_group;
    int32_t k_bucket;
    int32_t target_recall_code;
    std::string tuning_metric;
    std::string benchmark_basis;
    std::string benchmark_source;
    // Reaches the R list only through the call to add_tuning_class_fields.
    bool tuning_benchmark_target_met;
};

CuvsHnswTuning tune_cuvs_hnsw(int32_t n, int32_t p, int32_t k, int32_t n_threads,
                              const std::string& build_algo, double target_recall,
                              int32_t graph_degree, int32_t intermediate_graph_degree,
                              int32_t cagra_search_width, int32_t cagra_itopk_size, int32_t ef,
                              bool manual, const std::string& metric);

}  // namespace tuning
}  // namespace vondrel
