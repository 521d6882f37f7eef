/*
 * Decides whether rows may be handed to FAISS training, by finding out if the index would cluster
 * in L2 and then scanning the rows for their largest norm and extent. faiss_require_trainable_rows
 * joins the two questions and has to run before train; an unsuitable data set ends in
 * std::invalid_argument.
 */
#include "faiss/faiss_training_guard.h"

#include <faiss/IndexIVF.h>
#include <faiss/IndexIVFPQ.h>
#include <faiss/IndexIVFPQFastScan.h>
#include <faiss/IndexRefine.h>

#include <algorithm>
#include <cfloat>
#include <stdexcept>

#include "faiss/row_extent.h"

namespace vondrel {

const char* const kClusteringOverflowMessage =
    "FAISS training requires data whose squared distances fit in single precision";

bool faiss_clustering_fits_float(const float* x, std::int64_t n, int d) {
    if (n < 1 || d < 1) return true;
    const double limit = static_cast<double>(FLT_MAX);
    double largest_norm = 0.0;
    for (std::int64_t i = 0; i < n; ++i) {
        const float* row = x + i * d;
        double norm = 0.0;
        for (int j = 0; j < d; ++j) norm += static_cast<double>(row[j]) * row[j];
        largest_norm = std::max(largest_norm, norm);
    }
    // FLT_MAX is about 3.4e38, so a largest squared norm of 2e38 is refused although it fits by
    // itself: doubled it is 4e38.
    return 2.0 * largest_norm <= limit && squared_bounding_diagonal(x, n, d) <= limit;
}

void faiss_require_clustering_fits_float(const float* x, std::int64_t n, int d) {
    if (!faiss_clustering_fits_float(x, n, d)) throw std::invalid_argument(kClusteringOverflowMessage);
}

bool faiss_training_clusters_in_l2(const faiss::Index& index) {
    const faiss::Index* base = &index;
    if (const auto* refine = dynamic_cast<const faiss::IndexRefine*>(base)) base = refine->base_index;
    const auto* ivf = dynamic_cast<const faiss::IndexIVF*>(base);
    if (ivf == nullptr) return false;
    if (ivf->metric_type == faiss::METRIC_L2) return true;
    // Reached for metrics other than L2, where the product quantizer's codebooks still need the
    // check.
    return dynamic_cast<const faiss::IndexIVFPQ*>(base) != nullptr ||
           dynamic_cast<const faiss::IndexIVFPQFastScan*>(base) != nullptr;
}

void faiss_require_trainable_rows(const faiss::Index& index, const float* x, std::int64_t n) {
    // The trained test comes first and spares a trained index the full scan.
    if (!index.is_trained && faiss_training_clusters_in_l2(index))
        faiss_require_clustering_fits_float(x, n, static_cast<int>(index.d));
}

}  // namespace vondrel
