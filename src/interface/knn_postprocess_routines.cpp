// .Call glue of the KNN post-processing routines and the column
// standardisation: shape checks, new matrices, result lists.
#include <Rcpp.h>

#include <stdexcept>

#include "interface/knn_postprocess.h"
#include "interface/named_list.h"

namespace {

// The numeric functions walk both arrays with one n and k, so differing shapes would read past the
// smaller one. Each routine here that takes a pair of KNN matrices calls this first.
void check_same_shape(const Rcpp::IntegerMatrix& indices, const Rcpp::NumericMatrix& distances) {
    if (indices.nrow() != distances.nrow() || indices.ncol() != distances.ncol()) {
        throw std::invalid_argument("KNN indices and distances must have the same dimensions");
    }
}

// Takes plain SEXPs so that untouched inputs and newly built matrices can be returned the same
// way.
SEXP knn_pair(SEXP indices, SEXP distances) {
    vondrel::NamedList out;
    out.add("indices", indices);
    out.add("distances", distances);
    return out.build();
}

}  // namespace

SEXP sort_knn_rows_cpp(Rcpp::IntegerMatrix indices, Rcpp::NumericMatrix distances) {
    check_same_shape(indices, distances);
    // Rows with at most one entry are already in order, so the inputs go back without any
    // allocation.
    if (indices.ncol() < 2) return knn_pair(indices, distances);
    Rcpp::IntegerMatrix out_indices(indices.nrow(), indices.ncol());
    Rcpp::NumericMatrix out_distances(indices.nrow(), indices.ncol());
    vondrel::sort_knn_rows(indices.begin(), distances.begin(), out_indices.begin(),
                           out_distances.begin(), indices.nrow(), indices.ncol());
    return knn_pair(out_indices, out_distances);
}

// When nothing had to be copied, the matrices come back at full width and the caller must apply
// col_start and n_neighbors itself. With k = 5 and every own entry in column 0, the result has 5
// columns, col_start 1 and n_neighbors 4. After a copy it has 4 columns, col_start 0 and
// n_neighbors 4.
SEXP strip_self_neighbors_cpp(Rcpp::IntegerMatrix indices, Rcpp::NumericMatrix distances) {
    check_same_shape(indices, distances);
    const int n = indices.nrow();
    const int k = indices.ncol();
    // Throws on an invalid cell before any output matrix is allocated.
    const vondrel::SelfStripPlan plan =
        vondrel::plan_self_strip(indices.begin(), distances.begin(), n, k);
    vondrel::NamedList out;
    if (plan.materialize) {
        Rcpp::IntegerMatrix out_indices(n, k - 1);
        Rcpp::NumericMatrix out_distances(n, k - 1);
        vondrel::strip_self_columns(indices.begin(), distances.begin(), plan, out_indices.begin(),
                                    out_distances.begin(), n, k);
        out.add("indices", out_indices);
        out.add("distances", out_distances);
    } else {
        out.add("indices", indices);
        out.add("distances", distances);
    }
    out.add_bool("has_self", plan.has_self);
    out.add_int("col_start", plan.col_start);
    out.add_int("n_neighbors", plan.n_neighbors);
    out.add_bool("materialized", plan.materialize);
    return out.build();
}

SEXP prepend_self_neighbors_cpp(Rcpp::IntegerMatrix indices, Rcpp::NumericMatrix distances) {
    check_same_shape(indices, distances);
    const int n = indices.nrow();
    const int k = indices.ncol();
    // Tested before k + 1 is computed, since that sum would overflow int.
    if (k == INT_MAX) throw std::length_error("matrix dimensions exceed R vector limits");
    Rcpp::IntegerMatrix out_indices(n, k + 1);
    Rcpp::NumericMatrix out_distances(n, k + 1);
    vondrel::prepend_self_columns(indices.begin(), distances.begin(), out_indices.begin(),
                                  out_distances.begin(), n, k);
    return knn_pair(out_indices, out_distances);
}

SEXP validate_projection_knn_cpp(Rcpp::IntegerMatrix indices, Rcpp::NumericMatrix distances,
                                 int n_reference, int k) {
    check_same_shape(indices, distances);
    const int n = indices.nrow();
    const int cols = indices.ncol();
    // Also guarantees 1 <= k <= cols, which the copy of the leading columns below relies on.
    vondrel::validate_projection_knn(indices.begin(), distances.begin(), n, cols, n_reference, k);
    // All columns are kept, so the checked inputs can be returned as they are.
    if (k == cols) return knn_pair(indices, distances);
    Rcpp::IntegerMatrix out_indices(n, k);
    Rcpp::NumericMatrix out_distances(n, k);
    // Widened before multiplying: 100000 rows by 30000 columns is 3,000,000,000 cells, more than
    // an int holds.
    const R_xlen_t cells = static_cast<R_xlen_t>(n) * k;  // leading columns are contiguous
    std::copy(indices.begin(), indices.begin() + cells, out_indices.begin());
    std::copy(distances.begin(), distances.begin() + cells, out_distances.begin());
    return knn_pair(out_indices, out_distances);
}

SEXP standardize_cpu_cpp(Rcpp::NumericMatrix data) {
    const int n = data.nrow();
    const int p = data.ncol();
    // standardize_columns makes the same test, but only after the outputs here would have been
    // allocated.
    if (n < 1 || p < 1) throw std::invalid_argument("data must have at least one row and one column");
    Rcpp::NumericMatrix out(n, p);
    Rcpp::NumericVector center(p);
    Rcpp::NumericVector scale(p);
    vondrel::standardize_columns(data.begin(), out.begin(), center.begin(), scale.begin(), n, p);
    // Up to rounding, an original value is data * scale + center for its column, so the three
    // parts belong together.
    vondrel::NamedList res;
    res.add("data", out);
    res.add("center", center);
    res.add("scale", scale);
    return res.build();
}
