// Test-time bridge to the matrix readers and copies of the installed library.
// Compiled against the package sources' headers and linked against
// Vondrel.so by helper-matrix-bridge.R; nothing here is part of the package.
#include <Rcpp.h>

#include <cstdint>
#include <vector>

#include "engines/worker_runner.h"
#include "interface/matrix_input.h"
#include "interface/metric_code.h"
#include "interface/row_major_copy.h"

using namespace Rcpp;

namespace {

// Returns the payload address as a double because R has no pointer-sized integer. Addresses below
// 2^53 convert exactly, so two of them can be compared with ==. Anything that is not a double
// matrix must carry its payload in a "Data" slot.
SEXP payload_address(SEXP x) {
    // Start of the object's own payload, to tell in-place views from copies.
    SEXP p = TYPEOF(x) == REALSXP ? x : R_do_slot(x, Rf_install("Data"));
    const void* addr = TYPEOF(p) == RAWSXP ? static_cast<const void*>(RAW(p))
                                           : static_cast<const void*>(DATAPTR(p));
    return Rf_ScalarReal(static_cast<double>(reinterpret_cast<std::uintptr_t>(addr)));
}

}  // namespace

extern "C" {

SEXP bridge_float32_view(SEXP x, SEXP name) {
    BEGIN_RCPP
    vondrel::RowMajorFloat32View view =
        vondrel::make_row_major_float32_view(x, as<std::string>(name));
    vondrel::RowMajorFloat32View moved = std::move(view);  // moving keeps data valid
    // Widening float to double is exact. The values stay flat in the view's own order, so R can
    // check the layout as well as the numbers.
    NumericVector values(moved.data, moved.data + moved.size());
    vondrel::NamedList out;
    out.add("values", values);
    out.add_int("nrow", moved.nrow);
    out.add_int("ncol", moved.ncol);
    vondrel::add_float32_input_diagnostics(out, moved);
    // An empty owned buffer means the view borrows its memory instead of holding a converted copy.
    const bool in_place = moved.owned.empty();
    out.add_bool("in_place", in_place);
    // The && leaves payload_address uncalled for copies. Both addresses go through the same cast
    // to double, so equal pointers compare equal.
    out.add_bool("points_at_payload",
                 in_place && static_cast<double>(reinterpret_cast<std::uintptr_t>(moved.data)) ==
                                 REAL(payload_address(x))[0]);
    return out.build();
    END_RCPP
}

SEXP bridge_input_view(SEXP x, SEXP name) {
    BEGIN_RCPP
    const vondrel::MatrixInputView view = vondrel::make_matrix_input_view(x, as<std::string>(name));
    // Reading through at(i, j) hides the storage order, so R gets an ordinary matrix whichever
    // value row_major reports.
    NumericMatrix values(view.nrow, view.ncol);
    for (int j = 0; j < view.ncol; ++j)
        for (int i = 0; i < view.nrow; ++i) values(i, j) = view.at(i, j);
    vondrel::NamedList out;
    out.add("values", values);
    out.add_bool("is_float32", view.is_float32);
    out.add_bool("row_major", view.row_major);
    return out.build();
    END_RCPP
}

SEXP bridge_float_copy(SEXP m, SEXP check_finite, SEXP threads) {
    BEGIN_RCPP
    NumericMatrix src(m);
    std::vector<float> out(3, 7.0f);  // stale contents must not survive
    const bool ok = vondrel::copy_column_major_to_row_major_float(
        src.begin(), out, src.nrow(), src.ncol(), as<bool>(check_finite), as<int>(threads));
    vondrel::NamedList res;
    // The buffer is returned even when ok is false, so the caller must look at ok before relying
    // on the values.
    res.add("values", NumericVector(out.begin(), out.end()));
    res.add_bool("ok", ok);
    // This count comes from a separate call with the same cell count and request; the copy itself
    // does not report it.
    res.add_int("threads_used",
                vondrel::float_copy_thread_count(static_cast<std::int64_t>(src.size()), as<int>(threads)));
    return res.build();
    END_RCPP
}

SEXP bridge_float_copy_size(SEXP nrow, SEXP ncol) {
    BEGIN_RCPP
    std::vector<float> out;
    // The source holds a single value, so the dimensions must describe at most one cell or be
    // rejected before anything is read.
    const double zero = 0.0;
    vondrel::copy_column_major_to_row_major_float(&zero, out, as<double>(nrow), as<double>(ncol),
                                                  false, 1);
    return Rf_ScalarReal(static_cast<double>(out.size()));
    END_RCPP
}

SEXP bridge_double_copy(SEXP m) {
    BEGIN_RCPP
    NumericMatrix src(m);
    std::vector<double> out;
    vondrel::copy_column_major_to_row_major_double(src.begin(), out, src.nrow(), src.ncol());
    // No dim is attached, so R sees the buffer in its stored order.
    return NumericVector(out.begin(), out.end());
    END_RCPP
}

SEXP bridge_worker_count(SEXP parallel, SEXP n_threads, SEXP items) {
    BEGIN_RCPP
    return Rf_ScalarInteger(vondrel::resolve_worker_count(
        as<int>(n_threads), static_cast<std::size_t>(as<double>(items)), as<bool>(parallel)));
    END_RCPP
}

SEXP bridge_hardware_workers() {
    return Rf_ScalarInteger(vondrel::hardware_workers());
}

SEXP bridge_row_blocks(SEXP rows, SEXP workers) {
    BEGIN_RCPP
    const int t = as<int>(workers);
    // The matrix starts zero-filled, so a worker that is given no block keeps the row 0, 0.
    IntegerMatrix ranges(t, 2);
    vondrel::run_row_blocks(static_cast<std::size_t>(as<double>(rows)), t,
                            [&](int w, std::size_t begin, std::size_t end) {
                                // Each worker writes only its own row of memory allocated
                                // beforehand, so the callback needs no lock. The bounds stay
                                // 0-based.
                                ranges(w, 0) = static_cast<int>(begin);
                                ranges(w, 1) = static_cast<int>(end);
                            });
    return ranges;
    END_RCPP
}

SEXP bridge_metric_code(SEXP name) {
    BEGIN_RCPP
    return Rf_ScalarInteger(vondrel::metric_code_from_name(as<std::string>(name)));
    END_RCPP
}

// Gives an S4 object a "dim" attribute of its own, which R refuses to set from
// R code because the object has length 1.
SEXP bridge_set_dim(SEXP x, SEXP dim) {
    // The duplicate keeps the new attribute off the caller's object. It is shallow, so the slot
    // contents are shared, not copied.
    SEXP copy = PROTECT(Rf_shallow_duplicate(x));
    // Slots are stored as attributes, so the new cell goes in front of the existing list and keeps
    // the class and data behind it.
    SEXP cell = PROTECT(Rf_cons(dim, ATTRIB(copy)));
    SET_TAG(cell, R_DimSymbol);
    // Writing the list directly skips the check in Rf_setAttrib that the dim product equals the
    // object's length.
    SET_ATTRIB(copy, cell);
    UNPROTECT(2);
    return copy;
}

}  // extern "C"
