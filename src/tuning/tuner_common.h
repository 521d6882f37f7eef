// Pieces shared by the table-driven tuners: the request class, the benchmark
// fields every tuner result reports, and count arithmetic that cannot
// overflow. Plain C++; the *_routines.cpp glue turns them into list elements.
//
// Interface:
//   count_or_one(x)              NA or below 1 -> 1
//   neighbour_cap(n1)            most neighbours a row has among n1 rows (>= 1)
//   clamp_int64(v, lo, hi)       min(max(v, lo), hi) in 64 bits
//   clamp_to_int32(v, lo, hi)    the same, saturated to the int32 range
//   saturate_int32(v)            64-bit or double value capped to int32 range
//   ceil_count(x)                ceil of a double, capped to int32 range
//   TuningClass                  target_recall, requested_target_recall,
//                                shape_group, k_bucket, target_recall_code
//   classify_request(n, p, k, target)   with the tuning shape group
//   classify_request_in(group, k, target)  with a group of the tuner's own
//   recall_tier(code)            0, 1, 2 for codes 90, 95, 99 (fallback tables)
//   BenchmarkOutcome             rule, basis, target_met, source; miss values
//                                by default; record_hit(basis, source, rule_id)
//   TunerResultFields            the class and benchmark fields of a tuner
//                                result (tuner_result_fields.h lists them)
//   tuner_result_fields(c, metric, outcome, policy)
//   KOnlyTuning / k_only_tuning(k1, manual, large_k_rule)
//                                policy, rule and k classes of the FAISS NSG and
//                                NN-descent routes, which tune by k alone
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "tuning/tuning_vocabulary.h"

namespace vondrel {
namespace tuning {

constexpr int32_t count_or_one(int32_t x) { return (is_na(x) || x < 1) ? 1 : x; }

// Products of counts (20 x k, 4 x pool, ...) are formed in 64 bits and
// brought back here, so a huge override never wraps around.
constexpr int32_t saturate_int32(int64_t v) {
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    // Stay above R's NA, which is the smallest int32.
    if (v < -std::numeric_limits<int32_t>::max()) return -std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(v);
}

constexpr int64_t neighbour_cap(int64_t n1) { return std::max<int64_t>(n1 - 1, 1); }

// Takes hi when the bounds cross.
constexpr int64_t clamp_int64(int64_t v, int64_t lo, int64_t hi) {
    return std::min(std::max(v, lo), hi);
}

constexpr int32_t clamp_to_int32(int64_t v, int64_t lo, int64_t hi) {
    return saturate_int32(clamp_int64(v, lo, hi));
}

inline int32_t ceil_count(double x) {
    if (std::isnan(x)) return 0;
    const double c = std::ceil(x);
    if (c >= static_cast<double>(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    if (c <= -static_cast<double>(std::numeric_limits<int32_t>::max()))
        return -std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(c);
}

struct TuningClass {
    double target_recall;            // the bucket
    double requested_target_recall;  // as passed, NA kept
    std::string_view shape_group;
    int32_t k_bucket;
    int32_t target_recall_code;
};

// k is the tuner's (already clamped) k; n and p as the tuner classifies them.
inline TuningClass classify_request_in(std::string_view shape_group, int32_t k,
                                       double target_recall) {
    TuningClass c;
    c.requested_target_recall = target_recall;
    c.target_recall = target_recall_bucket(target_recall);
    c.target_recall_code = target_recall_code_for(c.target_recall);
    c.k_bucket = k_bucket_for(k);
    c.shape_group = shape_group;
    return c;
}

inline TuningClass classify_request(int32_t n, int32_t p, int32_t k, double target_recall) {
    return classify_request_in(tuning_shape_group_for(n, p), k, target_recall);
}

constexpr int recall_tier(int32_t target_recall_code) {
    return target_recall_code == 90 ? 0 : (target_recall_code == 95 ? 1 : 2);
}

// Benchmark fields of a tuner result; the defaults are the miss values.
struct BenchmarkOutcome {
    std::string rule;  // heuristic rule name until a hit
    std::string basis;
    bool target_met = false;
    std::string source = std::string(kHeuristicFallback);
    bool hit = false;

    void record_hit(std::string_view row_basis, std::string_view source_id,
                    std::string rule_id) {
        hit = true;
        basis.assign(row_basis);
        target_met = basis_meets_target(row_basis);
        source.assign(source_id);
        rule = std::move(rule_id);
    }
};

// The class and benchmark fields of a table-driven tuner result. Each tuner
// list reports the common ones and, of the others, those its layout names.
struct TunerResultFields {
    double target_recall = 0;            // the bucket
    double requested_target_recall = 0;  // as passed, NA kept
    std::string tuning_policy;
    std::string tuning_rule;
    std::string tuning_rule_basis;  // CUDA IVF-Flat only
    std::string tuning_metric;
    bool tuning_metric_aware = false;
    std::string tuning_backend;  // tuners serving several devices or methods
    std::string tuning_method;
    std::string tuning_shape_group;
    int32_t tuning_k_bucket = 0;
    int32_t tuning_target_recall_code = 0;
    std::string tuning_benchmark_basis;
    bool tuning_benchmark_target_met = false;
    std::string tuning_benchmark_source;
};

// The fields as the class and the benchmark outcome give them; a tuner with
// its own rule or group sets those afterwards.
inline TunerResultFields tuner_result_fields(const TuningClass& c, const std::string& metric,
                                             const BenchmarkOutcome& outcome,
                                             std::string policy) {
    TunerResultFields f;
    f.target_recall = c.target_recall;
    f.requested_target_recall = c.requested_target_recall;
    f.tuning_policy = std::move(policy);
    f.tuning_rule = outcome.rule;
    f.tuning_metric = metric;
    f.tuning_metric_aware = metric != "euclidean";
    f.tuning_shape_group.assign(c.shape_group);
    f.tuning_k_bucket = c.k_bucket;
    f.tuning_target_recall_code = c.target_recall_code;
    f.tuning_benchmark_basis = outcome.basis;
    f.tuning_benchmark_target_met = outcome.target_met;
    f.tuning_benchmark_source = outcome.source;
    return f;
}

struct KOnlyTuning {
    std::string tuning_policy;
    std::string tuning_rule;
    bool tuning_small_k = false;
    bool tuning_large_k = false;
};

// k1 is the sanitised k; large_k_rule names the route's large-k rule.
inline KOnlyTuning k_only_tuning(int64_t k1, bool manual, std::string_view large_k_rule) {
    KOnlyTuning t;
    t.tuning_small_k = k1 <= 10;
    t.tuning_large_k = k1 >= 100;
    t.tuning_rule = t.tuning_large_k ? std::string(large_k_rule)
                                     : (t.tuning_small_k ? "small_k_speed" : "balanced_k");
    t.tuning_policy = manual ? "manual_options" : "auto_k";
    return t;
}

}  // namespace tuning
}  // namespace vondrel
