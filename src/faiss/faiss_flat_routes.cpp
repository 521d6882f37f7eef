/*
 * Answers exact nearest-neighbour calls from R by two paths. Double matrices go to one template
 * that creates an index and hands it to the shared driver. Float32 input is read into views,
 * normalised where the route and metric ask for it, and passed to faiss_flat_float32_search. The
 * result list is then finished here in a fixed order: zero rows are repaired and rows sorted while
 * distances are still plain doubles, then diagnostics are appended, and the float32 marks follow.
 */
#include "faiss/faiss_flat_routes.h"

#include <faiss/IndexFlat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "faiss/faiss_distance_mode.h"
#include "faiss/faiss_flat_core.h"
#include "faiss/faiss_input_adapter.h"
#include "faiss/faiss_knn_conversion.h"
#include "faiss/faiss_search_driver.h"

namespace vondrel {
namespace {

constexpr int kNa = INT32_MIN;

template <typename FlatIndex>
SEXP double_flat_route(const Rcpp::NumericMatrix& data, const Rcpp::NumericMatrix& points, int k,
                       bool exclude_self, int n_threads, const char* index_type, int mode) {
    // The dimension is at least 1, so a matrix without columns still yields a constructible index
    // before the driver sees the data.
    FlatIndex index(std::max(1, data.ncol()));
    FaissResultList result = faiss_knn_search_driver(index, data, points, k, exclude_self,
                                                     n_threads, index_type, true, mode, kNa, kNa,
                                                     kNa, kNa);
    return result.build();
}

void check_points_columns(const FaissFloat32View& data, const FaissFloat32View& points) {
    if (points.ncol != data.ncol) {
        throw std::invalid_argument("data and points must have the same number of columns");
    }
}

// Call this after the diagnostics are appended: the appends leave the list without the attribute,
// so marks set earlier would be partly lost.
void set_float_storage_marks(FaissResultList& result) {
    result.set_string("distance_type", "float32");
    result.set_attribute_string("distance_type", "float32");
}

// Rows of flagged queries answered without FAISS: every flagged data row at
// distance 0 (the query's own row left out under self-exclusion), then the
// other data rows at distance 1; NA and +Inf once the data rows run out.
void repair_zero_rows(int* indices, double* distances, std::int64_t nq, int k,
                      const std::vector<std::uint8_t>& data_flags,
                      const std::vector<std::uint8_t>& query_flags, bool exclude_self) {
    // Both lists hold 1-based row numbers in ascending order, so ties at distance 0 or 1 come out
    // by row number.
    std::vector<int> flagged;
    std::vector<int> others;
    for (std::size_t i = 0; i < data_flags.size(); ++i) {
        (data_flags[i] ? flagged : others).push_back(static_cast<int>(i) + 1);
    }
    for (std::int64_t r = 0; r < nq; ++r) {
        if (!query_flags[static_cast<std::size_t>(r)]) continue;
        int c = 0;
        // The output is column-major, nq rows by k columns: with nq = 4, query 1 and slot 2 land
        // at 1 + 2 * 4 = 9. The 64-bit nq keeps the product from overflowing an int.
        auto put = [&](int index, double distance) {
            indices[r + c * nq] = index;
            distances[r + c * nq] = distance;
            ++c;
        };
        // With data flags 1, 0, 1, 0, query row 0, k = 4 and self-exclusion, row 1 is skipped, row
        // 3 gets distance 0, rows 2 and 4 get distance 1, and the last slot is NA at +Inf.
        for (std::size_t i = 0; i < flagged.size() && c < k; ++i) {
            if (exclude_self && flagged[i] == r + 1) continue;
            put(flagged[i], 0.0);
        }
        for (std::size_t i = 0; i < others.size() && c < k; ++i) put(others[i], 1.0);
        while (c < k) put(NA_INTEGER, std::numeric_limits<double>::infinity());
    }
}

bool any_flag(const std::vector<std::uint8_t>& flags) {
    return std::find(flags.begin(), flags.end(), 1) != flags.end();
}

}  // namespace

SEXP faiss_flat_knn_impl(Rcpp::NumericMatrix data, Rcpp::NumericMatrix points, int k,
                         bool exclude_self, int n_threads) {
    return double_flat_route<faiss::IndexFlatL2>(data, points, k, exclude_self, n_threads,
                                                 "IndexFlatL2", kDistanceEuclidean);
}

SEXP faiss_flat_ip_knn_impl(Rcpp::NumericMatrix data, Rcpp::NumericMatrix points, int k,
                            bool exclude_self, int n_threads) {
    return double_flat_route<faiss::IndexFlatIP>(data, points, k, exclude_self, n_threads,
                                                 "IndexFlatIP", kDistanceInnerProduct);
}

SEXP faiss_flat_normalized_ip_distance_knn_impl(Rcpp::NumericMatrix data,
                                                Rcpp::NumericMatrix points, int k,
                                                bool exclude_self, int n_threads) {
    return double_flat_route<faiss::IndexFlatIP>(data, points, k, exclude_self, n_threads,
                                                 "IndexFlatIP", kDistanceOneMinusInnerProduct);
}

SEXP faiss_flat_pretransformed_float32_knn_impl(SEXP data, SEXP points, int k, bool exclude_self,
                                                int n_threads,
                                                const std::string& distance_storage) {
    FaissFloat32View data_view = make_faiss_float32_view(data, "data", "euclidean", n_threads);
    // This compares object identity, not contents: an equal copy of data counts as separate points
    // and is read into its own view.
    const bool same = data == points;
    FaissFloat32View points_view;
    if (!same) {
        points_view = make_faiss_float32_view(points, "points", "euclidean", n_threads);
        check_points_columns(data_view, points_view);
    }
    const bool float_storage = faiss_float_storage(distance_storage);
    // No row-count check: query row i drops data row i whatever the counts.
    const FaissFloat32View& queries = same ? data_view : points_view;
    // Rows were read as "euclidean" so that they stay as the caller transformed them; "cosine"
    // here selects the inner-product index and the one-minus distance. The "metric" entry is
    // replaced below.
    FaissResultList result = faiss_flat_float32_search(
        data_view.data, data_view.nrow, data_view.ncol, queries.data, queries.nrow, k,
        exclude_self, same || exclude_self, n_threads, "cosine", float_storage);
    faiss_append_input_diagnostics(result, data_view, same ? nullptr : &points_view);
    if (float_storage) set_float_storage_marks(result);
    result.set_string("metric", "one_minus_inner_product");
    return result.build();
}

SEXP faiss_flat_float32_knn_impl(SEXP data, SEXP points, int k, bool exclude_self, int n_threads,
                                 const std::string& metric, const std::string& distance_storage) {
    FaissFloat32View data_view = make_faiss_float32_view(data, "data", metric, n_threads);
    const bool same = data == points;
    FaissFloat32View points_view;
    if (!same) {
        points_view = make_faiss_float32_view(points, "points", metric, n_threads);
        check_points_columns(data_view, points_view);
    }
    if (k < 1 || k > data_view.nrow) throw std::invalid_argument("k must be in [1, nrow(data)]");
    // Self-exclusion pairs query row i with data row i, so an equal but separate points object is
    // refused here.
    if (exclude_self && !same) {
        throw std::invalid_argument("self-neighbor exclusion requires points to be data");
    }
    // Must run before the search, since it may redirect a view's data pointer to normalised rows.
    // In a self-search the single view is normalised once and its flags serve both sides.
    const std::vector<std::uint8_t> data_flags = normalize_faiss_float32_view(data_view, metric);
    const std::vector<std::uint8_t> query_flags =
        same ? data_flags : normalize_faiss_float32_view(points_view, metric);
    bool float_storage = faiss_float_storage(distance_storage);
    const bool normalized = faiss_metric_normalizes(metric);
    const bool data_flagged = any_flag(data_flags);
    const bool query_flagged = any_flag(query_flags);
    // Repaired rows hold exact 0 / 1 / +Inf entries: reported in double.
    if (normalized && (data_flagged || query_flagged)) float_storage = false;

    const FaissFloat32View& queries = same ? data_view : points_view;
    FaissResultList result = faiss_flat_float32_search(
        data_view.data, data_view.nrow, data_view.ncol, queries.data, queries.nrow, k,
        exclude_self, same, n_threads, metric, float_storage);

    // REAL needs double distances, so results kept in float32 skip the sort and the two metric
    // entries as well as the repair.
    if (normalized && !float_storage) {
        int* indices = INTEGER(result.get("indices"));
        double* distances = REAL(result.get("distances"));
        const std::int64_t nq = queries.nrow;
        // Only a pair of zero rows needs repair: its inner product is 0, which would be reported
        // as distance 1 instead of 0. A zero row against a nonzero one already gets the intended
        // 1, so flags on one side alone change nothing.
        if (data_flagged && query_flagged) {
            repair_zero_rows(indices, distances, nq, k, data_flags, query_flags, exclude_self);
        }
        faiss_sort_knn_rows(indices, distances, nq, k);
        result.set_string("metric", metric);
        result.set_string("metric_transform", metric == "cosine"
                                                  ? "row_l2_normalize_then_IndexFlatIP"
                                                  : "row_center_l2_normalize_then_IndexFlatIP");
    }
    faiss_append_input_diagnostics(result, data_view, same ? nullptr : &points_view);
    if (float_storage) set_float_storage_marks(result);
    return result.build();
}

}  // namespace vondrel
