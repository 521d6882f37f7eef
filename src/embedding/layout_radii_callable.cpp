// The native callable Vondrel_layout_radii_v1: per-point distance to the k-th
// nearest other point of a two-column layout, from one 2-d tree per call, on
// the calling thread, polling for a user interrupt every 1024 points. Points
// are searched in tree order; each radius is written to its own row.
#include <Rcpp.h>

#include <cmath>
#include <stdexcept>

#include "embedding/layout_kd_tree.h"
#include "interface/user_interrupt.h"

SEXP Vondrel_layout_radii_v1_body(SEXP layout_sexp, SEXP k_sexp) {
    const Rcpp::NumericMatrix layout = Rcpp::as<Rcpp::NumericMatrix>(layout_sexp);
    const int k = Rcpp::as<int>(k_sexp);
    const int n = layout.nrow();
    if (layout.ncol() != 2 || k == NA_INTEGER || k < 1 || k >= n)
        throw std::invalid_argument("Layout radii require an n-by-2 matrix and 1 <= k < n.");
    const double* x = layout.begin();
    const double* y = x + n;
    for (int i = 0; i < n; ++i) {
        if (!std::isfinite(x[i]) || !std::isfinite(y[i])) throw std::invalid_argument("Layout must be finite.");
    }
    vondrel::LayoutKdTree tree(x, y, n);
    Rcpp::NumericVector radii(n);
    double* out = radii.begin();
    for (int i = 0; i < n; ++i) {
        if (i % 1024 == 0) vondrel::poll_user_interrupt();
        const int q = tree.row_at(i);
        const double r = std::sqrt(tree.kth_squared_distance(q, k));
        if (!(r > 0) || !std::isfinite(r))
            throw std::invalid_argument("Local projection radii must be positive and finite.");
        out[q] = r;
    }
    return radii;
}
