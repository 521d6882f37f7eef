// The classes every automatic decision starts from: k bucket, target-recall
// bucket and code, recall label and the tuning shape group, plus the rule id a
// calibration-table hit reports. Plain C++ (no R headers), so the tuners, the
// selector and the test probe share one copy.
//
// Interface (all pure, none fails):
//   kNaInteger                        R's integer NA as a plain int32
//   is_na(int32)                      true for kNaInteger
//   k_bucket_for(k)                   15, 30, 50 or 100 (NA and k <= 15 give 15)
//   target_recall_bucket(target)      0.90, 0.95 or 0.99 (NA/NaN/Inf give 0.99)
//   target_recall_code_for(bucket)    90, 95 or 99
//   recall_label_for(code)            "recall90", "recall95", "recall99"
//   tuning_shape_group_for(n, p)      "small_n", "medium_low_dim", "large_low_dim",
//                                     "large_high_dim" or "other"
//   calibration_rule_id(device, family, metric_part, group, k_bucket, code)
//   basis_meets_target(basis)         basis contains "fastest_meeting_target"
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace vondrel {
namespace tuning {

// R stores integer NA as the smallest int32; the tuners never include R.
constexpr int32_t kNaInteger = std::numeric_limits<int32_t>::min();

constexpr bool is_na(int32_t x) { return x == kNaInteger; }

namespace shape {
constexpr std::string_view kSmallN = "small_n";
constexpr std::string_view kMediumLowDim = "medium_low_dim";
constexpr std::string_view kLargeLowDim = "large_low_dim";
constexpr std::string_view kLargeHighDim = "large_high_dim";
constexpr std::string_view kOther = "other";
// Extra groups of the IVF-PQ fast-scan tables.
constexpr std::string_view kSmallHighDim = "small_high_dim";
constexpr std::string_view kSmallLowDim = "small_low_dim";
}  // namespace shape

// Benchmark source of a tuner that found no calibration row.
constexpr std::string_view kHeuristicFallback = "heuristic_fallback";

constexpr int32_t k_bucket_for(int32_t k) {
    if (is_na(k) || k <= 15) return 15;
    if (k <= 30) return 30;
    if (k <= 50) return 50;
    return 100;
}

inline double target_recall_bucket(double target) {
    if (!std::isfinite(target)) return 0.99;
    if (target <= 0.925) return 0.90;
    if (target <= 0.975) return 0.95;
    return 0.99;
}

inline int32_t target_recall_code_for(double bucket) {
    if (!std::isfinite(bucket)) return 99;
    if (bucket <= 0.925) return 90;
    if (bucket <= 0.975) return 95;
    return 99;
}

constexpr std::string_view recall_label_for(int32_t code) {
    if (code <= 90) return "recall90";
    if (code <= 95) return "recall95";
    return "recall99";
}

constexpr std::string_view tuning_shape_group_for(int32_t n, int32_t p) {
    if (is_na(n) || is_na(p)) return shape::kOther;
    if (n < 50000) return shape::kSmallN;
    if (p <= 64) return n < 500000 ? shape::kMediumLowDim : shape::kLargeLowDim;
    if (p >= 256) return shape::kLargeHighDim;
    return shape::kOther;
}

// "hpc_" device "_" family "_" [metric "_"] group "_k" bucket "_" label.
// An empty metric_part leaves the metric out (the families' Euclidean rows).
inline std::string calibration_rule_id(std::string_view device, std::string_view family,
                                       std::string_view metric_part,
                                       std::string_view shape_group, int32_t k_bucket,
                                       int32_t code) {
    std::string id = "hpc_";
    id.append(device).append("_").append(family).append("_");
    if (!metric_part.empty()) id.append(metric_part).append("_");
    id.append(shape_group).append("_k").append(std::to_string(k_bucket)).append("_");
    id.append(recall_label_for(code));
    return id;
}

inline bool basis_meets_target(std::string_view basis) {
    return basis.find("fastest_meeting_target") != std::string_view::npos;
}

}  // namespace tuning
}  // namespace vondrel
