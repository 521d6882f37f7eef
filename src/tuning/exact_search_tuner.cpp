/*
 * Chooses threads, batch size, reuse, route names and input layout for exact, brute-force and flat
 * search on CPU or CUDA. tune_exact_search loads the fixed facts of the family, classifies the
 * request by shape, k and recall, and fills in heuristic values. A matching calibration row then
 * overwrites those values, so the heuristics must be set first to survive a miss. The batch size
 * is limited and the report fields are built last, once the outcome is settled. Only constants are
 * shared between calls.
 */
#include "tuning/exact_search_tuner.h"

#include <algorithm>
#include <string_view>

#include "tuning/tuner_common.h"

namespace vondrel {
namespace tuning {
namespace {

// These labels are only reported in input_layout; no data is converted in this code.
constexpr std::string_view kLayoutConvert = "float32_column_major_payload_to_row_major";
constexpr std::string_view kLayoutDirect = "float32_payload_direct_row_major";

// The facts that differ between families. Every view points at a string literal, which lives as
// long as the program, so the struct can be returned by value without dangling.
struct FamilyInfo {
    std::string_view device;
    std::string_view method;
    std::string_view policy;
    // Starting batch size for a request without a calibration row; it is still limited to the row
    // count later.
    int32_t heuristic_batch;
    bool heuristic_reuse;
    bool direct_layout_for_normalised;  // cosine and correlation arrive row-major
    // Heuristic routes for euclidean, cosine, correlation, inner_product.
    std::string_view routes[4];
    // Source ids of the four tables, same order.
    std::string_view sources[4];
};

// Shared by the three CPU families. Entries are copied one at a time into FamilyInfo because C++
// cannot initialise an array member from another array.
constexpr std::string_view kCpuRoutes[4] = {"faiss_flat_l2", "faiss_flat_cosine",
                                            "faiss_flat_correlation", "faiss_flat_ip"};
constexpr std::string_view kGpuRoutes[4] = {"faiss_gpu_flat_l2", "faiss_gpu_flat_cosine",
                                            "faiss_gpu_flat_correlation", "faiss_gpu_flat_ip"};

// The braces fill FamilyInfo by position. The two bools stand side by side, so swapping them would
// compile and silently exchange GPU reuse with the layout choice.
FamilyInfo family_info(ExactFamily family) {
    switch (family) {
    case ExactFamily::cpu_exact:
        return {"cpu", "exact", "auto_shape_k_metric_target_recall_exact", 16384, false, false,
                {kCpuRoutes[0], kCpuRoutes[1], kCpuRoutes[2], kCpuRoutes[3]},
                {"hpc_exact_cpu12_euclidean_20260630_161409",
                 "hpc_exact_cpu12_cosine_20260630_161539",
                 "hpc_exact_cpu12_correlation_20260701_090337",
                 "hpc_exact_cpu12_inner_product_20260630_161530"}};
    case ExactFamily::cpu_bruteforce:
        return {"cpu", "bruteforce", "auto_shape_k_metric_target_recall_bruteforce", 16384, false,
                false, {kCpuRoutes[0], kCpuRoutes[1], kCpuRoutes[2], kCpuRoutes[3]},
                {"hpc_bruteforce_cpu12_euclidean_20260630_161409",
                 "hpc_bruteforce_cpu12_cosine_20260630_161535",
                 "hpc_bruteforce_cpu12_correlation_20260701_090337",
                 "hpc_bruteforce_cpu12_inner_product_20260630_161530"}};
    case ExactFamily::cpu_flat:
        return {"cpu", "flat", "auto_shape_k_metric_target_recall_flat", 16384, false, false,
                {kCpuRoutes[0], kCpuRoutes[1], kCpuRoutes[2], kCpuRoutes[3]},
                {"hpc_flat_cpu12_euclidean_20260630_161409",
                 "hpc_flat_cpu12_cosine_20260701_015607",
                 "hpc_flat_cpu12_correlation_20260701_090337",
                 "hpc_flat_cpu12_inner_product_20260630_161530"}};
    // CUDA families start with batches of 8192 and reuse on, against 16384 and off for the CPU
    // families. This one keeps the converting layout for every metric.
    case ExactFamily::cuda_exact:
        return {"cuda", "exact", "auto_shape_k_metric_target_recall_cuda_exact", 8192, true, false,
                {kGpuRoutes[0], kGpuRoutes[1], kGpuRoutes[2], kGpuRoutes[3]},
                {"hpc_exact_cuda_euclidean_20260701_014100",
                 "hpc_exact_cuda_cosine_20260702_110455",
                 "hpc_exact_cuda_correlation_20260703_023519",
                 "hpc_exact_cuda_inner_product_seeded_from_euclidean_pending"}};
    // Differs from cuda_exact in its last flag: cosine and correlation get the direct row-major
    // layout.
    case ExactFamily::cuda_flat:
        return {"cuda", "flat", "auto_shape_k_metric_target_recall_cuda_flat", 8192, true, true,
                {kGpuRoutes[0], kGpuRoutes[1], kGpuRoutes[2], kGpuRoutes[3]},
                {"hpc_flat_cuda_euclidean_20260701_031219",
                 "hpc_flat_cuda_cosine_20260702_120850",
                 "hpc_flat_cuda_correlation_20260703_062359",
                 "hpc_flat_cuda_inner_product_seeded_from_euclidean_pending"}};
    // Sharing the default label makes the function return for any value, so a new enumerator
    // without its own case would be treated as CUDA brute force. One route name serves all four
    // metrics.
    case ExactFamily::cuda_bruteforce:
    default:
        return {"cuda", "bruteforce", "auto_shape_k_metric_target_recall_cuda_bruteforce", 8192,
                true, true,
                {"cuda_cuvs_bruteforce", "cuda_cuvs_bruteforce", "cuda_cuvs_bruteforce",
                 "cuda_cuvs_bruteforce"},
                {"hpc_bruteforce_cuda_euclidean_20260630_181030",
                 "hpc_bruteforce_cuda_cosine_proxy_from_euclidean_20260630_181030",
                 "hpc_bruteforce_cuda_correlation_proxy_from_euclidean_20260630_181030",
                 "hpc_bruteforce_cuda_inner_product_seeded_from_euclidean_pending"}};
    }
}

}  // namespace

ExactSearchTuning tune_exact_search(ExactFamily family, int32_t n, int32_t p, int32_t k,
                                    const std::string& metric, double target_recall) {
    const FamilyInfo info = family_info(family);
    ExactSearchTuning t;
    // Decides below which reuse member is filled, and in the glue which batch-size name is
    // reported.
    t.cuda = info.device == "cuda";

    // The adjusted counts feed the classification, the batch limit and the size flags, while p
    // goes to classify_request as given.
    const int32_t n1 = count_or_one(n);
    const int32_t k1 = count_or_one(k);
    const TuningClass c = classify_request(n1, p, k1, target_recall);
    // The enumerator value is used as an index into routes, so the named metrics must count from 0
    // to 3 in the order euclidean, cosine, correlation, inner_product.
    const TunedMetric m = tuned_metric_of(metric);
    // An unknown metric starts from the Euclidean route.
    const int mi = m == TunedMetric::other ? 0 : static_cast<int>(m);

    // Heuristic values.
    t.recommended_n_threads = 12;
    t.query_batch_size = info.heuristic_batch;
    // Kept in a local because the device decides which output member receives it.
    bool reuse = info.heuristic_reuse;
    t.recommended_output = "float";
    t.result_backend.assign(info.routes[mi]);
    // The heuristic has one name for both backends; a calibration row can set them apart.
    t.resolved_backend = t.result_backend;
    t.distance_type = "float32";
    t.input_type = "float32";
    const bool normalised = m == TunedMetric::cosine || m == TunedMetric::correlation;
    // Both conditions must hold for the direct layout. For example, cosine gives the direct label
    // with cuda_flat but the converting one with cuda_exact, and euclidean gives the converting
    // one in both.
    t.input_layout.assign(info.direct_layout_for_normalised && normalised ? kLayoutDirect
                                                                          : kLayoutConvert);
    BenchmarkOutcome outcome;
    std::string prefix;
    prefix.append(info.device).append("_").append(info.method).append("_");
    // An unknown metric gets a rule without a class, such as "cpu_exact_metric_fallback".
    if (m == TunedMetric::other) {
        outcome.rule = prefix + "metric_fallback";
    } else {
        // Built as device, method, shape group, "_k" with the k bucket, then the recall label, so
        // a miss still reports the class that was looked up.
        outcome.rule = prefix;
        outcome.rule.append(c.shape_group).append("_k").append(std::to_string(c.k_bucket));
        outcome.rule.append("_").append(recall_label_for(c.target_recall_code));
    }

    // An unknown metric has no calibration table, so its heuristic values stand.
    if (m != TunedMetric::other) {
        const auto* row = lookup(exact_search_table(family, m), info.device, c.shape_group,
                                 c.k_bucket, c.target_recall_code);
        if (row) {
            // A hit replaces all nine heuristic values together, so a row never mixes with them.
            // The text is copied from the table's views into owned strings.
            const ExactSearchParams& r = row->params;
            t.recommended_n_threads = r.recommended_n_threads;
            t.query_batch_size = r.query_batch_size;
            reuse = r.reuse != 0;
            t.recommended_output.assign(r.recommended_output);
            t.result_backend.assign(r.result_backend);
            t.resolved_backend.assign(r.resolved_backend);
            t.distance_type.assign(r.distance_type);
            t.input_type.assign(r.input_type);
            t.input_layout.assign(r.input_layout);
            outcome.record_hit(row->benchmark_basis, metric_entry(info.sources, m),
                               calibration_rule_id(info.device, info.method, metric,
                                                   c.shape_group, c.k_bucket,
                                                   c.target_recall_code));
        }
    }

    // Applied after the lookup so that calibrated sizes are limited too. With n1 at 5000, a batch
    // of 16384 becomes 5000; with n1 at 100000, a batch of 8192 stays.
    t.query_batch_size = std::max(1, std::min(t.query_batch_size, n1));
    // One reuse decision lands in a different member per device. On CUDA it means GPU resources,
    // and cache_fitted_indexes is false whatever the row says; on CPU the GPU member keeps its
    // default of false.
    if (t.cuda) {
        t.faiss_gpu_reuse_resources = reuse;
        t.cache_fitted_indexes = false;
    } else {
        t.cache_fitted_indexes = reuse;
    }

    // Must follow the lookup, because it takes the finished outcome. Backend and method are then
    // set separately.
    t.fields = tuner_result_fields(c, metric, outcome, std::string(info.policy));
    t.fields.tuning_backend.assign(info.device);
    t.fields.tuning_method.assign(info.method);
    // Reported flags only; they steer nothing above. A k1 from 16 to 99 is neither small nor
    // large.
    t.tuning_large_n = n1 >= 50000;
    t.tuning_small_k = k1 <= 15;
    t.tuning_large_k = k1 >= 100;
    return t;
}

}  // namespace tuning
}  // namespace vondrel
