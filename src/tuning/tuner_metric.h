// The four metric names the tuners know, recognised by exact, case-sensitive
// comparison; any other text is served by each tuner's fallback.
#pragma once

#include <string_view>

namespace vondrel {
namespace tuning {

enum class TunedMetric { euclidean, cosine, correlation, inner_product, other };

constexpr TunedMetric tuned_metric_of(std::string_view metric) {
    if (metric == "euclidean") return TunedMetric::euclidean;
    if (metric == "cosine") return TunedMetric::cosine;
    if (metric == "correlation") return TunedMetric::correlation;
    if (metric == "inner_product") return TunedMetric::inner_product;
    return TunedMetric::other;
}

// Entry of a table kept in metric order (euclidean, cosine, correlation,
// inner_product); "" for any other metric.
constexpr std::string_view metric_entry(const std::string_view (&by_metric)[4], TunedMetric m) {
    return m == TunedMetric::other ? std::string_view() : by_metric[static_cast<int>(m)];
}

// Rule ids of most families leave the metric out for Euclidean rows.
constexpr std::string_view metric_part_of(TunedMetric m, std::string_view metric) {
    return m == TunedMetric::euclidean ? std::string_view() : metric;
}

}  // namespace tuning
}  // namespace vondrel
