/*
 * Checks the arguments, copies the R matrix into row-major floats, has FAISS fit the centres, and
 * returns a list shaped like that of kmeans(). The order counts: the float copy feeds both the
 * guard and the fit, while the sums of squares are then taken from the original doubles and the
 * fitted labels and centres. Labels stay 0-based until the list is filled.
 */
#include "faiss/faiss_kmeans_impl.h"

#include <cmath>
#include <stdexcept>
#include <vector>

#include "faiss/faiss_input_adapter.h"
#include "faiss/faiss_kmeans.h"
#include "faiss/faiss_result_list.h"
#include "faiss/faiss_training_guard.h"

namespace vondrel {

SEXP faiss_kmeans_impl(Rcpp::NumericMatrix data, int centers, int max_iter, int n_init,
                       double tol, int seed, int n_threads, bool kmeans_plus_plus) {
    const int n = data.nrow();
    const int d = data.ncol();
    if (n < 1 || d < 1) throw std::invalid_argument("data must have at least one row and one column");
    // An NA for centers arrives as INT_MIN and is refused here too.
    if (centers < 1 || centers > n) throw std::invalid_argument("centers must be in [1, nrow(data)]");
    const int k = centers;
    FaissKmeansSettings settings;
    settings.k = k;
    settings.niter = max_iter < 1 ? 1 : max_iter;  // NA arrives as INT_MIN
    settings.nredo = n_init < 1 ? 1 : n_init;
    settings.seed = seed;
    // For n = 1000 and k = 3 this is 334, and 3 x 334 = 1002 covers the rows, so FAISS does not
    // subsample.
    settings.max_points_per_centroid = faiss_kmeans_max_points_per_centroid(n, k);
    settings.min_points_per_centroid = 1;
    settings.n_threads = n_threads;
    // Only reported: the settings have no tolerance field, so the fit runs without it. NaN,
    // infinite or negative values are shown as 0.0001.
    const double tol_applied = (std::isfinite(tol) && tol >= 0.0) ? tol : 0.0001;

    std::vector<float> rows;
    faiss_finite_float_copy(data, rows, n_threads);
    faiss_require_clustering_fits_float(rows.data(), n, d);
    const FaissKmeansFit fit = faiss_kmeans_fit(rows.data(), n, d, settings);

    // Within-cluster sums in double from the data and the centres: FAISS's
    // single-precision expanded distances cancel badly far from the origin.
    const double* x = data.begin();
    std::vector<double> withinss(static_cast<std::size_t>(k), 0.0);
    std::vector<int> size(static_cast<std::size_t>(k), 0);
    double total = 0.0;
    for (int i = 0; i < n; ++i) {
        const int c = fit.labels[i];
        const float* centre = fit.centroids.data() + static_cast<std::size_t>(c) * d;
        double s = 0.0;
        for (int j = 0; j < d; ++j) {
            // data is column-major and the centre row-major: with n = 3, row 1 of column 2
            // (0-based) is x[7].
            const double t = x[i + static_cast<std::size_t>(j) * n] - static_cast<double>(centre[j]);
            s += t * t;
        }
        withinss[c] += s;
        total += s;
        ++size[c];
    }

    FaissResultList out;
    out.set_made("cluster", [&]() {
        // The new vector is unprotected until it is returned, which holds because filling it
        // allocates nothing; an allocating call added here would need protection first.
        SEXP v = Rf_allocVector(INTSXP, n);
        for (int i = 0; i < n; ++i) INTEGER(v)[i] = fit.labels[i] + 1;
        return v;
    });
    out.set_made("centers", [&]() {
        SEXP m = Rf_allocMatrix(REALSXP, k, d);
        for (int c = 0; c < k; ++c) {
            for (int j = 0; j < d; ++j) {
                // With k = 3 and d = 2, column 1 of centre 1 moves from position 3 to position 4.
                REAL(m)[c + static_cast<R_xlen_t>(j) * k] =
                    static_cast<double>(fit.centroids[static_cast<std::size_t>(c) * d + j]);
            }
        }
        return m;
    });
    out.set_made("withinss", [&]() {
        SEXP v = Rf_allocVector(REALSXP, k);
        for (int c = 0; c < k; ++c) REAL(v)[c] = withinss[c];
        return v;
    });
    out.set_double("tot.withinss", total);
    out.set_made("size", [&]() {
        SEXP v = Rf_allocVector(INTSXP, k);
        for (int c = 0; c < k; ++c) INTEGER(v)[c] = size[c];
        return v;
    });
    out.set_int("iter", fit.iterations > 0 ? fit.iterations : settings.niter);
    out.set_string("backend_library", "faiss");
    FaissResultList parameters;
    parameters.set_int("centers", k);
    // Values after the floors above, so max_iter = 0 is listed as 1.
    parameters.set_int("max_iter", settings.niter);
    parameters.set_int("n_init", settings.nredo);
    parameters.set_double("tol", tol_applied);
    parameters.set_bool("tol_applied_by_faiss", false);
    parameters.set_bool("kmeans_plus_plus_requested", kmeans_plus_plus);
    parameters.set_bool("kmeans_plus_plus_applied_by_faiss", false);
    parameters.set_int("seed", seed);
    parameters.set_int("n_threads", n_threads);
    parameters.set_int("max_points_per_centroid", settings.max_points_per_centroid);
    out.set("parameters", parameters.build());
    return out.build();
}

}  // namespace vondrel
