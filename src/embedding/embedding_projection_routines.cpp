// .Call glue of the projections of new points into a layout and of landmark
// interpolation: converts, allocates the results on R's thread, calls the
// plain C++ rules and builds the result lists.
#include <Rcpp.h>

#include "embedding/affine_projection.h"
#include "embedding/kernel_projection.h"
#include "interface/named_list.h"

namespace {

// The view copies only the pointer and the sizes, so the R matrix must stay alive while the view
// is in use. R stores matrices column by column, which is the layout the view expects, so no
// conversion is needed.
vondrel::IndexMatrix index_view(const Rcpp::IntegerMatrix& m) {
    return vondrel::IndexMatrix{m.begin(), m.nrow(), m.ncol()};
}
vondrel::DoubleMatrix double_view(const Rcpp::NumericMatrix& m) {
    return vondrel::DoubleMatrix{m.begin(), m.nrow(), m.ncol()};
}

// Shared body of the serial and the threaded entry points. Taking Rcpp matrices by value copies
// handles and not the numbers, and those handles keep the data behind the views protected until
// the function returns.
SEXP run_affine(Rcpp::NumericMatrix reference_data, Rcpp::NumericMatrix query_data,
                Rcpp::NumericMatrix reference_layout, Rcpp::IntegerMatrix projection_indices,
                Rcpp::NumericMatrix projection_distances, int max_neighbors, double ridge, double max_extrapolation,
                bool threaded, int n_threads) {
    vondrel::AffineProjectionRequest r;
    r.reference_data = double_view(reference_data);
    r.query_data = double_view(query_data);
    r.reference_layout = double_view(reference_layout);
    r.indices = index_view(projection_indices);
    r.distances = double_view(projection_distances);
    r.max_neighbors = max_neighbors;
    r.ridge = ridge;
    r.max_extrapolation = max_extrapolation;
    // Checked here so that bad input is refused before any result is allocated, although
    // project_embedding_affine validates again.
    vondrel::validate_affine_projection(r);
    // Resolved only for the returned list. The projection resolves the same request by the same
    // function, so the list shows the values in force: max_neighbors 1 with ten neighbour columns
    // is reported as 3.
    const vondrel::AffineControls controls = vondrel::resolve_affine_controls(r);
    const int nq = projection_indices.nrow();
    Rcpp::NumericMatrix layout(nq, reference_layout.ncol());
    Rcpp::NumericVector confidence(nq);
    Rcpp::IntegerVector used(nq), fallback(nq);
    // The serial form is the same code with one worker; n_threads is not read in that case.
    const int workers = threaded ? vondrel::affine_projection_workers(n_threads, nq) : 1;
    // The results must be allocated before this call, because workers receive plain pointers and
    // make no R allocation of their own. The braces fill AffineProjectionOutput by position, so
    // used and fallback, both integer vectors, would swap silently if reordered.
    vondrel::project_embedding_affine(r, {layout.begin(), confidence.begin(), used.begin(), fallback.begin()},
                                      workers);
    vondrel::NamedList out;
    out.add("layout", layout)
        .add("confidence", confidence)
        .add("used_neighbors", used)
        .add("fallback", fallback)
        .add_string("method", threaded ? "local_affine_knn_projection_parallel" : "local_affine_knn_projection")
        .add_int("max_neighbors", controls.k_used)
        .add_double("ridge", controls.ridge)
        .add_double("max_extrapolation", controls.max_extrapolation);
    // Present only in the threaded result, and it gives the resolved worker count rather than the
    // number requested. A single query row therefore reports 1.
    if (threaded) out.add_int("n_threads", workers);
    return out.build();
}

}  // namespace

SEXP project_embedding_knn_cpp(Rcpp::NumericMatrix reference_layout, Rcpp::IntegerMatrix projection_indices,
                               Rcpp::NumericMatrix projection_distances) {
    const vondrel::DoubleMatrix layout = double_view(reference_layout);
    const vondrel::IndexMatrix indices = index_view(projection_indices);
    const vondrel::DoubleMatrix distances = double_view(projection_distances);
    // The matrices are checked as a whole before their neighbour entries are, and both checks come
    // before the output is allocated.
    vondrel::validate_kernel_projection(layout, indices, distances);
    vondrel::check_projection_neighbors(indices, distances, layout.rows);
    Rcpp::NumericMatrix out(projection_indices.nrow(), reference_layout.ncol());
    vondrel::project_embedding_knn(layout, indices, distances, out.begin());
    return out;
}

SEXP project_embedding_affine_cpp(Rcpp::NumericMatrix reference_data, Rcpp::NumericMatrix query_data,
                                  Rcpp::NumericMatrix reference_layout, Rcpp::IntegerMatrix projection_indices,
                                  Rcpp::NumericMatrix projection_distances, int max_neighbors, double ridge,
                                  double max_extrapolation) {
    // The final 1 is a placeholder for the thread count, ignored because threaded is false.
    return run_affine(reference_data, query_data, reference_layout, projection_indices, projection_distances,
                      max_neighbors, ridge, max_extrapolation, false, 1);
}

SEXP project_embedding_affine_parallel_cpp(Rcpp::NumericMatrix reference_data, Rcpp::NumericMatrix query_data,
                                           Rcpp::NumericMatrix reference_layout,
                                           Rcpp::IntegerMatrix projection_indices,
                                           Rcpp::NumericMatrix projection_distances, int max_neighbors,
                                           double ridge, double max_extrapolation, int n_threads) {
    // Argument order matters here: reference_data, query_data, reference_layout and
    // projection_distances share one type, so a swapped pair would still compile.
    return run_affine(reference_data, query_data, reference_layout, projection_indices, projection_distances,
                      max_neighbors, ridge, max_extrapolation, true, n_threads);
}

SEXP interpolate_landmark_layout_cpp(Rcpp::NumericMatrix landmark_layout, Rcpp::IntegerVector landmark_indices,
                                     Rcpp::IntegerMatrix projection_indices, Rcpp::NumericMatrix projection_distances,
                                     int n) {
    const vondrel::DoubleMatrix layout = double_view(landmark_layout);
    const vondrel::IndexMatrix indices = index_view(projection_indices);
    const vondrel::DoubleMatrix distances = double_view(projection_distances);
    // n comes straight from the caller and sizes the result below, so it goes through validation
    // first. The landmark indices travel as a pointer and a length, without a copy.
    vondrel::validate_landmark_interpolation(layout, landmark_indices.begin(), landmark_indices.size(), indices,
                                             distances, n);
    // The result has n rows, not one per landmark or per projected row, and takes its column count
    // from the landmark layout.
    Rcpp::NumericMatrix out(n, landmark_layout.ncol());
    vondrel::interpolate_landmark_layout(layout, landmark_indices.begin(), landmark_indices.size(), indices,
                                         distances, n, out.begin());
    return out;
}
