// Pieces shared by the table-driven tuners: the request class, the benchmark
// fields every tuner result reports, and count arithmetic that cannot
// overflow. Plain C++; the *_routines.cpp glue turns them into list elements.
//
// Interface:
//   count_or_one(x)              NA or below 1 -> 1
//   clamp_to_int32(v, lo, hi)    64-bit value into [lo, hi] (lo <= hi)
//   saturate_int32(v)            64-bit or double value capped to int32 range
//   ceil_count(x)                ceil of a double, capped to int32 range
//   TuningClass                  target_recall, requested_target_recall,
//                                shape_group, k_bucket, target_recall_code
//   classify_request(n, p, k, target)   with the tuning shape group
//   classify_request_in(group, k, target)  with a group of the tuner's own
//   BenchmarkOutcome             rule, basis, target_met, source; miss values
//                                by default; record_hit(basis, source, rule_id)
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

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

constexpr int32_t clamp_to_int32(int64_t v, int64_t lo, int64_t hi) {
    return saturate_int32(std::min(std::max(v, lo), hi));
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

// k is the tuner's (already clamped) k; n and p as the tuner's Part says.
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

}  // namespace tuning
}  // namespace vondrel
