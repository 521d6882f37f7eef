/*
 * Runs one exact search: the arguments are checked, the metric picks an L2 or inner-product index,
 * the rows are added, the queries go through the batched search, and raw labels and scores become
 * the result list. The metric also sets a distance mode, which tells the conversion how to report
 * the scores. Timings and batch counts are gathered on the way and appended last.
 */
#include "faiss/faiss_flat_core.h"

#include <faiss/IndexFlat.h>

#include <exception>
#include <memory>
#include <stdexcept>
#include <vector>

#include "faiss/faiss_batched_search.h"
#include "faiss/faiss_call_scope.h"
#include "faiss/faiss_compat.h"
#include "faiss/faiss_distance_mode.h"
#include "faiss/faiss_search_driver.h"

namespace vondrel {

FaissResultList faiss_flat_float32_search(const float* data, int n, int d, const float* queries,
                                          int nq, int k, bool exclude_self, bool points_are_data,
                                          int n_threads, const std::string& metric,
                                          bool float_storage) {
    if (data == nullptr || queries == nullptr) {
        throw std::invalid_argument("FAISS float32 Flat search received a null data pointer");
    }
    if (n < 1 || d < 1 || nq < 1) {
        throw std::invalid_argument("FAISS float32 Flat search requires positive dimensions");
    }
    if (k < 1 || k > n) throw std::invalid_argument("k must be in [1, nrow(data)]");
    // Euclidean is only the starting value: an unknown metric keeps it, matches neither index
    // branch below and ends in the throw. For unit rows, one minus the inner product is the cosine
    // distance: (0.6, 0.8) and (1, 0) give 0.6, so 0.4.
    int mode = kDistanceEuclidean;
    if (metric == "cosine" || metric == "correlation") mode = kDistanceOneMinusInnerProduct;
    if (metric == "inner_product") mode = kDistanceInnerProduct;

    FaissCallScope scope(n_threads);
    std::unique_ptr<faiss::IndexFlat> index;
    std::string index_type;
    if (metric == "euclidean") {
        index.reset(new faiss::IndexFlatL2(d));
        index_type = "IndexFlatL2";
    } else if (mode != kDistanceEuclidean) {
        index.reset(new faiss::IndexFlatIP(d));
        index_type = "IndexFlatIP";
    } else {
        throw std::invalid_argument(
            "FAISS float32 Flat input supports metric = 'euclidean', 'cosine', 'correlation', or "
            "'inner_product'");
    }
    const int k_search = faiss_k_search(k, n, exclude_self);
    // Sized by k_search, not k, because that is the width asked of the index. The product is taken
    // in size_t, as 100000 queries by 30000 neighbours would overflow an int.
    std::vector<float> distances(static_cast<std::size_t>(nq) * k_search, 0.0f);
    std::vector<faiss::idx_t> labels(static_cast<std::size_t>(nq) * k_search, 0);
    FaissSearchDiagnostics diag;
    diag.query_n = nq;
    // Only failures while adding and searching get the prefixed message; errors from the
    // conversion below pass through unchanged.
    try {
        long long t0 = faiss_clock_ns();
        index->add(n, data);
        diag.index_build_seconds = faiss_seconds_since(t0);
        t0 = faiss_clock_ns();
        const FaissBatchedSearchResult r = faiss_batched_search(
            *index, queries, nq, d, k_search, false, INT32_MIN, false, distances.data(),
            labels.data());
        diag.search_batch_size = r.batch_size;
        diag.search_batches = r.batches;
        diag.search_seconds = faiss_seconds_since(t0);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("FAISS float32 Flat search failed: ") + e.what());
    }
    FaissResultList result = faiss_knn_result_list(
        labels.data(), distances.data(), nq, k_search, k, points_are_data, exclude_self,
        index_type, true, mode, n_threads, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN,
        float_storage);
    faiss_append_search_diagnostics(result, diag);
    return result;
}

}  // namespace vondrel
