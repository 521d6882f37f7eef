// .Call glue of the candidate re-rank and the pair dot products.
#include <Rcpp.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "engines/candidate_rerank.h"
#include "engines/worker_runner.h"
#include "interface/matrix_input.h"
#include "interface/metric_code.h"
#include "interface/named_list.h"
#include "interface/row_major_copy.h"

namespace {

// Both re-rank entry points call this before any result matrix is allocated. The upper limit on k
// keeps a query from asking for more neighbours than it has candidate columns, and the row test
// ties each candidate row to the query in the same position.
void check_candidates(std::int64_t n, std::int64_t nq, int data_cols, int point_cols,
                      const Rcpp::IntegerMatrix& candidates, int k) {
    if (n < 1 || nq < 1) throw std::invalid_argument("data and points must have at least one row");
    if (data_cols < 1 || point_cols != data_cols)
        throw std::invalid_argument("data and points must have the same positive number of columns");
    if (candidates.nrow() != nq || candidates.ncol() < 1)
        throw std::invalid_argument("candidate_indices must have one row per query and at least one column");
    if (k < 1 || k > candidates.ncol()) throw std::invalid_argument("k must be in [1, ncol(candidate_indices)]");
}

// Shared by the double and the float entry points, which differ only in how they obtain row-major
// input. The request holds plain pointers to the inputs, so the caller's buffers must stay alive
// until this returns. The list is handed back unbuilt so that a caller can still add entries to
// it.
template <typename T>
vondrel::NamedList rerank(const T* data, std::int64_t n, const T* points, std::int64_t nq, int cols,
                          const Rcpp::IntegerMatrix& candidates, int k, vondrel::MetricCode code, bool squared,
                          bool exclude_self, bool parallel, int n_threads) {
    Rcpp::IntegerMatrix indices(static_cast<int>(nq), k);
    Rcpp::NumericMatrix distances(static_cast<int>(nq), k);
    vondrel::CandidateRerankRequest<T> r;
    r.data = data;
    r.n = n;
    r.points = points;
    r.nq = nq;
    r.cols = cols;
    r.candidates = candidates.begin();
    r.m = candidates.ncol();
    r.metric = static_cast<int>(code);
    r.squared = squared;
    r.exclude_self = exclude_self;
    r.k = k;
    r.workers = vondrel::resolve_worker_count(n_threads, static_cast<std::size_t>(nq), parallel);
    vondrel::candidate_rerank(r, indices.begin(), distances.begin(), NA_INTEGER);
    vondrel::NamedList out;
    // Reports the resolved worker count, which may differ from the number the caller asked for.
    out.add("indices", indices).add("distances", distances).add_int("n_threads", r.workers);
    return out;
}

}  // namespace

SEXP candidate_knn_cpp(Rcpp::NumericMatrix data, Rcpp::NumericMatrix points, Rcpp::IntegerMatrix candidate_indices,
                       int k, std::string metric, bool squared, bool exclude_self, bool parallel, int n_threads) {
    const std::int64_t n = data.nrow(), nq = points.nrow();
    check_candidates(n, nq, data.ncol(), points.ncol(), candidate_indices, k);
    const vondrel::MetricCode code = vondrel::metric_code_from_name(metric);
    std::vector<double> data_rows, point_rows;
    // R stores matrices column by column while the engine is given whole rows, so both inputs are
    // copied. The two vectors live in this function and therefore outlast the rerank call that
    // reads them.
    vondrel::copy_column_major_to_row_major_double(data.begin(), data_rows, n, data.ncol());
    vondrel::copy_column_major_to_row_major_double(points.begin(), point_rows, nq, points.ncol());
    return rerank(data_rows.data(), n, point_rows.data(), nq, data.ncol(), candidate_indices, k, code, squared,
                  exclude_self, parallel, n_threads)
        .build();
}

// Takes the float path: both inputs become row-major float views, the shapes are checked on those
// views, and the same rerank template runs with float as its element type.
SEXP candidate_knn_float32_cpp(SEXP data, SEXP points, Rcpp::IntegerMatrix candidate_indices, int k,
                               std::string metric, bool squared, bool exclude_self, bool parallel, int n_threads) {
    const vondrel::RowMajorFloat32View data_view = vondrel::make_row_major_float32_view(data, "data");
    // The same object for both borrows the data view: one conversion.
    vondrel::RowMajorFloat32View point_storage;
    // The comparison is on object identity, not contents: two separate matrices with equal values
    // are still converted one by one. When the objects are the same, point_storage stays unused
    // and point_view refers to data_view.
    if (points != data) point_storage = vondrel::make_row_major_float32_view(points, "points");
    const vondrel::RowMajorFloat32View& point_view = points == data ? data_view : point_storage;
    check_candidates(data_view.nrow, point_view.nrow, data_view.ncol, point_view.ncol, candidate_indices, k);
    const vondrel::MetricCode code = vondrel::metric_code_from_name(metric);
    vondrel::NamedList out = rerank(data_view.data, data_view.nrow, point_view.data, point_view.nrow, data_view.ncol,
                                    candidate_indices, k, code, squared, exclude_self, parallel, n_threads);
    // The diagnostics describe the view of data alone, and they have to be added before build
    // turns the list into the returned object.
    vondrel::add_float32_input_diagnostics(out, data_view);
    return out.build();
}

// Scores given pairs instead of searching: row i of indices belongs to query i, and the result has
// the same shape as indices, so each score sits at the position of the index it was computed for.
SEXP inner_product_scores_float32_cpp(SEXP data, SEXP points, Rcpp::IntegerMatrix indices, int n_threads) {
    const vondrel::RowMajorFloat32View data_view = vondrel::make_row_major_float32_view(data, "data");
    vondrel::RowMajorFloat32View point_storage;
    if (points != data) point_storage = vondrel::make_row_major_float32_view(points, "points");
    const vondrel::RowMajorFloat32View& point_view = points == data ? data_view : point_storage;
    if (point_view.ncol != data_view.ncol)
        throw std::invalid_argument("data and points must have the same number of columns");
    if (indices.nrow() != point_view.nrow) throw std::invalid_argument("indices must have one row per query");
    Rcpp::NumericMatrix out(point_view.nrow, indices.ncol());
    // There is no separate parallel switch here, so asking for two or more threads is what turns
    // it on; n_threads = 1 passes false.
    const int workers = vondrel::resolve_worker_count(n_threads, static_cast<std::size_t>(point_view.nrow), n_threads >= 2);
    vondrel::inner_product_scores(data_view.data, data_view.nrow, point_view.data, point_view.nrow, data_view.ncol,
                                  indices.begin(), indices.ncol(), workers, NA_REAL, out.begin());
    return out;
}
