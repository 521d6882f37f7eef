// Metric names and the engines' metric code. Plain C++.
#pragma once

#include <string>

namespace vondrel {

enum MetricCode : int {
    kMetricEuclidean = 0,
    kMetricCosine = 1,
    kMetricCorrelation = 2,
    kMetricInnerProduct = 3,
};

// Exact, case-sensitive match; anything else fails with "unsupported metric".
MetricCode metric_code_from_name(const std::string& name);
const char* metric_name(MetricCode code);

}  // namespace vondrel
