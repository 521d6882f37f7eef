// .Call glue of the grid self-search, double and float32 inputs, 2-D and 3-D.
#include <Rcpp.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "engines/grid_self_knn.h"
#include "engines/worker_runner.h"
#include "interface/matrix_input.h"
#include "interface/named_list.h"

namespace {

// Checks in the routine's order; returns the cell count.
std::int64_t validate_grid(const std::string& routine, int dims, std::int64_t n, int cols, int k, bool include_self,
                           int bins_per_dim) {
    // The width is checked first, since the callers go on to address exactly dims columns by
    // pointer or stride.
    if (cols != dims)
        throw std::invalid_argument(routine + (dims == 2 ? " requires exactly two columns" : " requires exactly three columns"));
    if (n < 2) throw std::invalid_argument("data must have at least two rows");
    if (k < 1 || k > n) throw std::invalid_argument("k must be in [1, nrow(data)]");
    // With self counted, all n rows can fill a result row; without it only n - 1 can. For 5 rows,
    // k may reach 5 or 4.
    if (!include_self && k == n)
        throw std::invalid_argument("k must be in [1, nrow(data) - 1] when excluding self");
    // Tested separately because grid_cell_count returns -1 both for this case and for too many
    // cells, and the message below fits only the second.
    if (bins_per_dim < 1) throw std::invalid_argument("bins_per_dim must be positive");
    const std::int64_t cells = vondrel::grid_cell_count(bins_per_dim, dims);
    if (cells < 0)
        throw std::invalid_argument("bins_per_dim is too large: bins_per_dim^" + std::to_string(dims) +
                                    " grid cells do not fit in 32-bit cell numbers");
    return cells;
}

// Returns the list before build is called, so that the float32 route can still add its
// diagnostics.
template <typename T>
vondrel::NamedList run_grid(const T* const* columns, std::int64_t n, int dims, std::int64_t cells, int k,
                            bool parallel, int n_threads, int bins_per_dim, bool include_self) {
    // R matrices are column-major, the layout grid_self_knn writes, so the engine fills them in
    // place.
    Rcpp::IntegerMatrix indices(static_cast<int>(n), k);
    Rcpp::NumericMatrix distances(static_cast<int>(n), k);
    vondrel::GridSelfKnnRequest<T> r;
    for (int d = 0; d < dims; ++d) r.columns[d] = columns[d];
    r.n = n;
    r.dims = dims;
    r.k = k;
    r.include_self = include_self;
    r.bins_per_dim = bins_per_dim;
    // The resolved count drives the search and is also what the result reports as n_threads,
    // rather than the caller's request.
    r.workers = vondrel::resolve_worker_count(n_threads, static_cast<std::size_t>(n), parallel);
    vondrel::grid_self_knn(r, indices.begin(), distances.begin());
    // The cast of n_cells below loses nothing, because validate_grid has already refused counts
    // beyond 32 bits.
    vondrel::NamedList out;
    out.add("indices", indices)
        .add("distances", distances)
        .add_int("bins_per_dim", bins_per_dim)
        .add_int("n_cells", static_cast<int>(cells))
        .add_int("n_threads", r.workers)
        .add_bool("self_column_included", include_self)
        .add_string("output_layout", "knn_matrix_final")
        .add_bool("r_side_reshaping", false);
    return out;
}

SEXP grid_double(const std::string& routine, int dims, const Rcpp::NumericMatrix& data, int k, bool parallel,
                 int n_threads, int bins_per_dim, bool include_self) {
    const std::int64_t n = data.nrow();
    const std::int64_t cells = validate_grid(routine, dims, n, data.ncol(), k, include_self, bins_per_dim);
    // NaN and infinite coordinates are searched too: the engine never admits
    // their distances.
    const double* values = data.begin();
    // Points straight into the matrix's column-major storage without a copy: with n = 100, y
    // starts at value 100 and z at 200. The third pointer stays null in 2-D, where run_grid takes
    // only the first two.
    const double* columns[3] = {values, values + n, dims == 3 ? values + 2 * n : nullptr};
    return run_grid(columns, n, dims, cells, k, parallel, n_threads, bins_per_dim, include_self).build();
}

SEXP grid_float32(const std::string& routine, int dims, SEXP data, int k, bool parallel, int n_threads,
                  int bins_per_dim, bool include_self) {
    const vondrel::RowMajorFloat32View view = vondrel::make_row_major_float32_view(data, "data");
    const std::int64_t n = view.nrow;
    const std::int64_t cells = validate_grid(routine, dims, n, view.ncol, k, include_self, bins_per_dim);
    // These vectors own the split columns that columns[] points into, so they must live until
    // run_grid returns.
    std::vector<float> cols[3];
    const float* columns[3] = {nullptr, nullptr, nullptr};
    for (int d = 0; d < dims; ++d) {
        cols[d].resize(static_cast<std::size_t>(n));
        // The row-major view is read with a stride of dims, which validate_grid has shown to equal
        // its column count: in 3-D, y of 0-based row 2 is value 2 * 3 + 1 = 7.
        for (std::int64_t i = 0; i < n; ++i) cols[d][static_cast<std::size_t>(i)] = view.data[i * dims + d];
        columns[d] = cols[d].data();
    }
    vondrel::NamedList out = run_grid(columns, n, dims, cells, k, parallel, n_threads, bins_per_dim, include_self);
    vondrel::add_float32_input_diagnostics(out, view);
    return out.build();
}

}  // namespace

// The four routines from here on differ only in dims, input type and the name they pass, which
// prefixes the column-count error.
SEXP grid2d_self_knn_cpp(Rcpp::NumericMatrix data, int k, bool parallel, int n_threads, int bins_per_dim,
                         bool include_self) {
    return grid_double("grid2d_self_knn_cpp", 2, data, k, parallel, n_threads, bins_per_dim, include_self);
}

SEXP grid3d_self_knn_cpp(Rcpp::NumericMatrix data, int k, bool parallel, int n_threads, int bins_per_dim,
                         bool include_self) {
    return grid_double("grid3d_self_knn_cpp", 3, data, k, parallel, n_threads, bins_per_dim, include_self);
}

// The input stays a plain SEXP because grid_float32 builds the view itself and takes the row and
// column counts from it.
SEXP grid2d_self_knn_float32_cpp(SEXP data, int k, bool parallel, int n_threads, int bins_per_dim,
                                 bool include_self) {
    return grid_float32("grid2d_self_knn_float32_cpp", 2, data, k, parallel, n_threads, bins_per_dim, include_self);
}

SEXP grid3d_self_knn_float32_cpp(SEXP data, int k, bool parallel, int n_threads, int bins_per_dim,
                                 bool include_self) {
    return grid_float32("grid3d_self_knn_float32_cpp", 3, data, k, parallel, n_threads, bins_per_dim, include_self);
}
