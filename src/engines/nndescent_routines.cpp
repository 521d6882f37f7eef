// .Call glue of the NN-descent and IVF self-KNN engines.
#include <Rcpp.h>

#include <string>
#include <vector>

#include "engines/ivf_self_knn.h"
#include "engines/nndescent_self_knn.h"
#include "engines/worker_runner.h"
#include "interface/matrix_input.h"
#include "interface/metric_code.h"
#include "interface/named_list.h"
#include "interface/row_major_copy.h"

namespace {

// Shared path of both NN-descent entry points. It expects data as row-major n x d floats and fills
// out instead of returning a list, so a caller can add entries of its own before building.
void run_nndescent(const float* data, std::size_t n, std::size_t d, int k, int pool_size, int n_iters,
                   int max_candidates, int n_random_projections, int seed, bool parallel, int n_threads,
                   const std::string& metric, vondrel::NamedList& out) {
    // Has to precede the clamp, which raises the pool to k without comparing k with n. With n = 2
    // only k = 1 passes.
    vondrel::check_self_knn_shape(n, k);
    const int code = vondrel::metric_code_from_name(metric);
    vondrel::check_nndescent_metric(code);
    const int workers = vondrel::resolve_worker_count(n_threads, n, parallel);
    // The pool is capped at n - 1 but never falls below k, and max_candidates never falls below
    // the pool. With n = 100, k = 10, pool_size = 5 and max_candidates = 8, both become 10; a
    // pool_size of 500 becomes 99.
    const vondrel::NndescentSettings s = vondrel::clamp_nndescent_settings(
        n, k, pool_size, n_iters, max_candidates, n_random_projections, seed, code, workers);
    const vondrel::NndescentPools pools = vondrel::nndescent_build(data, n, d, s);
    Rcpp::IntegerMatrix indices(static_cast<int>(n), k);
    Rcpp::NumericMatrix distances(static_cast<int>(n), k);
    // Turns row-major pools into R's column-major layout with 1-based indices. Euclidean keys are
    // squared distances, so 9 is reported as 3; inner product keys are reported as the gap to the
    // row's first key, so -5 and -3 give 0 and 2.
    vondrel::nndescent_write_result(pools, s.k, code, INTEGER(indices), REAL(distances));
    out.add("indices", indices).add("distances", distances);
}

}  // namespace

SEXP nndescent_self_knn_cpp(Rcpp::NumericMatrix data, int k, int pool_size, int n_iters, int max_candidates,
                            int n_random_projections, int seed, bool parallel, int n_threads, std::string metric) {
    const std::size_t n = static_cast<std::size_t>(data.nrow());
    // run_nndescent repeats these two checks; running them here rejects a bad k or metric before
    // the whole matrix is copied.
    vondrel::check_self_knn_shape(n, k);
    vondrel::check_nndescent_metric(vondrel::metric_code_from_name(metric));
    std::vector<float> rows;
    vondrel::copy_column_major_to_row_major_float(REAL(data), rows, data.nrow(), data.ncol(), false, 1);
    vondrel::NamedList out;
    run_nndescent(rows.data(), n, static_cast<std::size_t>(data.ncol()), k, pool_size, n_iters, max_candidates,
                  n_random_projections, seed, parallel, n_threads, metric, out);
    return out.build();
}

SEXP nndescent_self_knn_float32_cpp(SEXP data, int k, int pool_size, int n_iters, int max_candidates,
                                    int n_random_projections, int seed, bool parallel, int n_threads,
                                    std::string metric) {
    const vondrel::RowMajorFloat32View view = vondrel::make_row_major_float32_view(data, "data");
    vondrel::NamedList out;
    // The shape and metric checks for this entry point happen inside this call, after the view is
    // made.
    run_nndescent(view.data, static_cast<std::size_t>(view.nrow), static_cast<std::size_t>(view.ncol), k, pool_size,
                  n_iters, max_candidates, n_random_projections, seed, parallel, n_threads, metric, out);
    vondrel::add_float32_input_diagnostics(out, view);
    return out.build();
}

SEXP ivf_self_knn_cpp(Rcpp::NumericMatrix data, int k, int nlist, int nprobe, int seed, bool parallel,
                      int n_threads) {
    const std::size_t n = static_cast<std::size_t>(data.nrow());
    const std::size_t d = static_cast<std::size_t>(data.ncol());
    vondrel::check_self_knn_shape(n, k);
    const int workers = vondrel::resolve_worker_count(n_threads, n, parallel);
    const vondrel::IvfSettings s = vondrel::clamp_ivf_settings(n, k, nlist, nprobe, seed, workers);
    std::vector<float> rows;
    vondrel::copy_column_major_to_row_major_float(REAL(data), rows, data.nrow(), data.ncol(), false, 1);
    // R memory is allocated here, before the engine runs, and the engine gets plain pointers into
    // it.
    Rcpp::IntegerMatrix indices(static_cast<int>(n), k);
    Rcpp::NumericMatrix distances(static_cast<int>(n), k);
    vondrel::ivf_self_knn(rows.data(), n, d, s, INTEGER(indices), REAL(distances));
    vondrel::NamedList out;
    // Reports the list and probe counts the search was given, which can differ from the nlist and
    // nprobe arguments.
    out.add("indices", indices)
        .add("distances", distances)
        .add_int("nlist", static_cast<int>(s.lists))
        .add_int("nprobe", static_cast<int>(s.probes));
    return out.build();
}
