/*
 * Maps the name of a distance output mode to its code, the code to the metric label reported to R,
 * and checks that a mode can read what an index returns. An index yields either squared L2 or
 * inner products, so a wrong pairing would give plausible but meaningless distances; it is refused
 * with both names in the message.
 */
#include "faiss/faiss_distance_mode.h"

#include <stdexcept>

namespace vondrel {

DistanceOutputMode faiss_distance_output_mode(const std::string& mode_name,
                                              const std::string& route_label) {
    if (mode_name == "euclidean") return kDistanceEuclidean;
    if (mode_name == "inner_product") return kDistanceInnerProduct;
    if (mode_name == "one_minus_inner_product") return kDistanceOneMinusInnerProduct;
    throw std::invalid_argument("Unsupported FAISS " + route_label + " distance output mode");
}

const char* faiss_distance_mode_metric_label(int mode) {
    switch (mode) {
        case kDistanceInnerProduct: return "inner_product_similarity_shifted_to_distance";
        case kDistanceOneMinusInnerProduct: return "one_minus_inner_product";
        default: return "euclidean";
    }
}

void faiss_require_mode_fits_metric(DistanceOutputMode mode, bool inner_product_index,
                                    const std::string& metric, const std::string& route_label) {
    const bool mode_reads_inner_products = mode != kDistanceEuclidean;
    if (mode_reads_inner_products == inner_product_index) return;
    // Indexed by the enum value, so the order must follow the codes 0, 1 and 2.
    static const char* const names[] = {"euclidean", "inner_product", "one_minus_inner_product"};
    throw std::invalid_argument("FAISS " + route_label + " distance output mode \"" +
                                names[mode] + "\" does not fit metric \"" + metric + "\"");
}

}  // namespace vondrel
