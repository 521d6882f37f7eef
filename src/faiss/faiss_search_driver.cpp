/*
 * Fills a caller's index with the data rows, queries it, and turns the raw labels and distances
 * into an R result list. Both drivers follow one path: check shapes and k, widen k for
 * self-exclusion, run the training guard, train and add, search into two nq x k_search buffers,
 * then convert and append diagnostics. The double driver first copies its matrices into float
 * vectors and can take the direct low-dimensional search; the float32 driver works from views and
 * goes through the batched search. The index is changed in place, so a second run on it would add
 * the rows again.
 */
#include "faiss/faiss_search_driver.h"

#include <faiss/Index.h>
#include <faiss/IndexFlat.h>

#include <chrono>
#include <exception>
#include <stdexcept>
#include <vector>

#include "faiss/direct_low_dim_flat_l2.h"
#include "faiss/faiss_batched_search.h"
#include "faiss/faiss_call_scope.h"
#include "faiss/faiss_compat.h"
#include "faiss/faiss_input_adapter.h"
#include "faiss/faiss_training_guard.h"

namespace vondrel {
namespace {

using faiss::idx_t;

// FAISS gets bare pointers and takes index.d floats per row from them, so a mismatch would misread
// the rows or run past their end. Both drivers therefore call this before any row reaches the
// index.
void check_index_dimension(const faiss::Index& index, int d, const std::string& index_type) {
    if (index.d != d) {
        throw std::invalid_argument("FAISS " + index_type +
                                    " index dimension does not match ncol(data)");
    }
}

// Train when untrained, then add all rows; returns the seconds taken.
double train_and_add(faiss::Index& index, const float* rows, std::int64_t n) {
    const long long t0 = faiss_clock_ns();
    // A flat index reports itself trained from the start and goes straight to add; an IVF index
    // must learn its centroids first, because add assigns each row to one of them.
    if (!index.is_trained) index.train(n, rows);
    index.add(n, rows);
    return faiss_seconds_since(t0);
}

}  // namespace

long long faiss_clock_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The difference is taken in whole nanoseconds and converted afterwards, which keeps precision:
// 1500000000 ns gives 1.5.
double faiss_seconds_since(long long start_ns) {
    return static_cast<double>(faiss_clock_ns() - start_ns) / 1e9;
}

int faiss_k_search(int k, int n, bool exclude_self) {
    if (!exclude_self) return k;
    // The extra neighbour makes up for the query's own row, which is dropped later. With n = 100,
    // k = 10 asks for 11, while k = 100 stays at 100 because no further row exists.
    return k + 1 < n ? k + 1 : n;
}

bool faiss_float_storage(const std::string& distance_storage) {
    if (distance_storage == "float" || distance_storage == "float32") return true;
    if (distance_storage == "double") return false;
    throw std::invalid_argument("`distance_storage` must be \"double\" or \"float\"");
}

FaissResultList faiss_knn_search_driver(faiss::Index& index, const Rcpp::NumericMatrix& data,
                                        const Rcpp::NumericMatrix& points, int k,
                                        bool exclude_self, int n_threads,
                                        const std::string& index_type, bool exact, int mode,
                                        int nlist, int nprobe, int graph_degree,
                                        int search_width) {
    const int n = data.nrow();
    const int nq = points.nrow();
    const int d = data.ncol();
    if (n < 1 || nq < 1) throw std::invalid_argument("data and points must have at least one row");
    if (points.ncol() != d) {
        throw std::invalid_argument("data and points must have the same number of columns");
    }
    if (d < 1) throw std::invalid_argument("data and points must have at least one column");
    // k may equal n here even with self-exclusion; the shortfall this can cause is found per row
    // when the result list is built.
    if (k < 1 || k > n) throw std::invalid_argument("k must be in [1, nrow(data)]");
    // Query row i drops data row i: the counts must agree.
    if (exclude_self && nq != n) {
        throw std::invalid_argument("self-neighbor exclusion requires points to be data");
    }
    // When the points are the data, one float copy serves both as index rows and as queries, and
    // the second conversion is skipped.
    const bool same = faiss_points_are_data(data, points);
    check_index_dimension(index, d, index_type);
    const int k_search = faiss_k_search(k, n, exclude_self);
    const bool gpu = faiss_is_gpu_index_type(index_type.c_str());

    FaissCallScope scope(n_threads);
    std::vector<float> data_rows;
    faiss_finite_float_copy(data, data_rows, n_threads);
    std::vector<float> point_rows;
    if (!same) faiss_finite_float_copy(points, point_rows, n_threads);
    // Borrowed pointer into one of the two vectors above; both must stay alive and unresized until
    // the search ends.
    const float* queries = same ? data_rows.data() : point_rows.data();

    // The cast comes before the multiplication so that the product is formed in size_t: 100000
    // queries times 50000 neighbours is 5e9, more than an int holds.
    std::vector<float> distances(static_cast<std::size_t>(nq) * k_search, 0.0f);
    std::vector<idx_t> labels(static_cast<std::size_t>(nq) * k_search, 0);
    FaissSearchDiagnostics diag;
    diag.query_n = nq;
    // Placed before the try block so that a refusal keeps its own type and message instead of
    // being wrapped as a search failure.
    faiss_require_trainable_rows(index, data_rows.data(), n);
    try {
        diag.index_build_seconds = train_and_add(index, data_rows.data(), n);
        // Restarting the clock here keeps training and adding out of search_seconds.
        const long long t0 = faiss_clock_ns();
        auto* flat = dynamic_cast<faiss::IndexFlatL2*>(&index);
        // index_type is just text from the caller, so the cast confirms that the object really is
        // a flat L2 index before its type is relied on. If any of the three conditions fails, the
        // batched search takes over.
        if (index_type == "IndexFlatL2" && d <= kDirectLowDimMax && flat != nullptr) {
            // A request of 0 or less names no count, so the number is taken from FaissCallScope
            // instead.
            const int threads = n_threads >= 1 ? n_threads : FaissCallScope::threads();
            direct_low_dim_flat_l2_search(queries, nq, *flat, k_search, distances.data(),
                                          labels.data(), threads);
            // The direct path handles all queries in one call, hence one batch of nq.
            diag.search_batch_size = nq;
            diag.search_batches = 1;
            diag.search_seconds_scope = "direct_low_dim_flat_l2";
        } else {
            const FaissBatchedSearchResult r =
                faiss_batched_search(index, queries, nq, d, k_search, false, nprobe, gpu,
                                     distances.data(), labels.data());
            diag.search_batch_size = r.batch_size;
            diag.search_batches = r.batches;
        }
        diag.search_seconds = faiss_seconds_since(t0);
    } catch (const std::exception& e) {
        throw std::runtime_error("FAISS " + index_type + " search failed: " + e.what());
    }

    // exclude_self counts as "points are data" even for a separate points matrix, since
    // self-skipping needs both flags; the row counts were checked equal above. The closing false
    // selects double storage for the distances.
    FaissResultList result = faiss_knn_result_list(
        labels.data(), distances.data(), nq, k_search, k, exclude_self || same, exclude_self,
        index_type, exact, mode, n_threads, nlist, nprobe, graph_degree, search_width, false);
    faiss_append_search_diagnostics(result, diag);
    if (gpu) faiss_gpu_transfer_metadata(result, same, n, nq, d, k_search);
    return result;
}

FaissResultList faiss_knn_search_driver_float32(faiss::Index& index, SEXP data, SEXP points, int k,
                                                bool exclude_self, int n_threads,
                                                const std::string& index_type, int mode,
                                                const std::string& distance_storage, int nlist,
                                                int nprobe, int graph_degree, int search_width) {
    FaissFloat32View data_view = make_faiss_float32_view(data, "data", "euclidean", n_threads);
    // Object identity, not equal content: an equal copy of data gets its own view and is searched
    // as separate points.
    const bool same = data == points;
    FaissFloat32View points_view;
    if (!same) {
        points_view = make_faiss_float32_view(points, "points", "euclidean", n_threads);
        if (points_view.ncol != data_view.ncol) {
            throw std::invalid_argument("data and points must have the same number of columns");
        }
    }
    const int n = data_view.nrow;
    const int d = data_view.ncol;
    if (k < 1 || k > n) throw std::invalid_argument("k must be in [1, nrow(data)]");
    // Query row i drops data row i: the counts must agree.
    if (exclude_self && !same && points_view.nrow != n) {
        throw std::invalid_argument(
            "self-neighbor exclusion requires data and points to have the same number of rows");
    }
    // Parsed before the index is touched, so a misspelt storage name fails without the cost of
    // training.
    const bool float_storage = faiss_float_storage(distance_storage);
    check_index_dimension(index, d, index_type);
    const int nq = same ? n : points_view.nrow;
    const float* queries = same ? data_view.data : points_view.data;
    const int k_search = faiss_k_search(k, n, exclude_self);
    const bool gpu = faiss_is_gpu_index_type(index_type.c_str());

    FaissCallScope scope(n_threads);
    std::vector<float> distances(static_cast<std::size_t>(nq) * k_search, 0.0f);
    std::vector<idx_t> labels(static_cast<std::size_t>(nq) * k_search, 0);
    FaissSearchDiagnostics diag;
    diag.query_n = nq;
    faiss_require_trainable_rows(index, data_view.data, n);
    try {
        // The rows are read straight from the view, so data_view has to outlive both this call
        // and, when it also supplies the queries, the search.
        diag.index_build_seconds = train_and_add(index, data_view.data, n);
        const long long t0 = faiss_clock_ns();
        const FaissBatchedSearchResult r = faiss_batched_search(
            index, queries, nq, d, k_search, false, nprobe, gpu, distances.data(), labels.data());
        diag.search_batch_size = r.batch_size;
        diag.search_batches = r.batches;
        diag.search_seconds = faiss_seconds_since(t0);
    } catch (const std::exception& e) {
        throw std::runtime_error("FAISS " + index_type + " float32 search failed: " + e.what());
    }

    FaissResultList result = faiss_knn_result_list(
        labels.data(), distances.data(), nq, k_search, k, same || exclude_self, exclude_self,
        index_type, false, mode, n_threads, nlist, nprobe, graph_degree, search_width,
        float_storage);
    faiss_append_search_diagnostics(result, diag);
    // With shared input points_view was left at its defaults and describes nothing, so null is
    // passed in its place.
    faiss_append_input_diagnostics(result, data_view, same ? nullptr : &points_view);
    if (gpu) faiss_gpu_transfer_metadata(result, same, n, nq, d, k_search);
    return result;
}

}  // namespace vondrel
