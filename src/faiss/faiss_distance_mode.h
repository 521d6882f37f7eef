// How FAISS's raw distances become reported distances. Plain C++.
#pragma once

#include <cmath>
#include <string>

namespace vondrel {

enum DistanceOutputMode : int {
    kDistanceEuclidean = 0,            // sqrt of squared L2, negatives as 0
    kDistanceInnerProduct = 1,         // row's best inner product minus this one
    kDistanceOneMinusInnerProduct = 2  // 1 - inner product, clamped near 0 and 2
};

// "euclidean", "inner_product", "one_minus_inner_product"; any other name
// throws std::invalid_argument("Unsupported FAISS <route_label> distance output mode").
DistanceOutputMode faiss_distance_output_mode(const std::string& mode_name,
                                              const std::string& route_label);

// Value of the result element "metric" for a mode code ("euclidean" for any
// code outside the three).
const char* faiss_distance_mode_metric_label(int mode);

// Refuses a mode that cannot read the index's raw distances: "euclidean"
// needs squared L2 distances, the two inner-product modes need inner
// products. Throws std::invalid_argument("FAISS <route_label> distance output
// mode \"<mode>\" does not fit metric \"<metric>\"").
void faiss_require_mode_fits_metric(DistanceOutputMode mode, bool inner_product_index,
                                    const std::string& metric, const std::string& route_label);

// One reported distance from FAISS's value s; best is the row's best inner
// product (mode 1 only).
inline double faiss_reported_distance(int mode, double s, double best) {
    if (mode == kDistanceInnerProduct) {
        const double v = best - s;
        return v < 0.0 ? 0.0 : v;
    }
    if (mode == kDistanceOneMinusInnerProduct) {
        double v = 1.0 - s;
        if (v > -0.000001 && v < 0.0) v = 0.0;
        if (v > 2.0 && v < 2.000001) v = 2.0;
        return v;
    }
    return s < 0.0 ? 0.0 : std::sqrt(s);
}

}  // namespace vondrel
