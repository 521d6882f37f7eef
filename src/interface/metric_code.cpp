/*
 * Translates between metric names and engine codes by two separate hand-written lists, so a metric
 * added to one must be added to the other as well.
 */
#include "interface/metric_code.h"

#include <stdexcept>

namespace vondrel {

MetricCode metric_code_from_name(const std::string& name) {
    if (name == "euclidean") return kMetricEuclidean;
    if (name == "cosine") return kMetricCosine;
    if (name == "correlation") return kMetricCorrelation;
    if (name == "inner_product") return kMetricInnerProduct;
    throw std::invalid_argument("unsupported metric");
}

const char* metric_name(MetricCode code) {
    switch (code) {
        case kMetricEuclidean: return "euclidean";
        case kMetricCosine: return "cosine";
        case kMetricCorrelation: return "correlation";
        case kMetricInnerProduct: return "inner_product";
    }
    // Reached by an int cast to MetricCode that matches no enumerator.
    throw std::invalid_argument("unsupported metric");
}

}  // namespace vondrel
