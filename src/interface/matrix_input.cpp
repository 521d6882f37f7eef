/*
 * Turns an R double matrix or an S4 float32 object into a view that C++ code can read.
 * make_matrix_input_view only points at the existing values, whatever their type and order.
 * make_row_major_float32_view delivers finite floats in row order, borrowing the payload when its
 * layout allows and otherwise converting into view.owned. Both resolve the shape first, and
 * payload lengths are checked against it before a pointer is handed out. Borrowed pointers lead
 * into R's memory, so x must stay protected while a view is in use.
 */
#include "interface/argument_checks.h"
#include "interface/matrix_input.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "interface/row_major_copy.h"

namespace vondrel {
namespace {

// A raw payload spends four bytes on each value, so 2^50 values already take 2^52 bytes, the
// longest vector R allows.
constexpr std::int64_t kMaxRawFloatValues = std::int64_t(1) << 50;

[[noreturn]] void fail(const std::string& name, const char* pattern) {
    fail_for_argument(name, pattern);
}

// The Data slot. A missing slot raises R's own error; it is carried out of
// the C++ frames as an exception and resumed by the call envelope.
SEXP data_slot(SEXP x) {
    // R never collects symbols, so the looked-up value can be kept between calls.
    static SEXP data_sym = Rf_install("Data");
    return Rcpp::unwindProtect([&]() { return R_do_slot(x, data_sym); });
}

struct Shape {
    int nrow = 0;
    int ncol = 0;
    std::int64_t total = 0;
};

Shape resolve_shape(SEXP x, const std::string& name) {
    SEXP d = Rf_getAttrib(x, R_DimSymbol);
    // An S4 object without dimensions of its own takes them from its payload.
    if (Rf_isNull(d) && Rf_isS4(x)) d = Rf_getAttrib(data_slot(x), R_DimSymbol);
    if (Rf_isNull(d) || Rf_xlength(d) != 2) {
        fail(name, "%s must be a two-dimensional numeric or float32 matrix");
    }
    Shape s;
    s.nrow = dim_element(d, 0);
    s.ncol = dim_element(d, 1);
    if (s.nrow == NA_INTEGER || s.ncol == NA_INTEGER || s.nrow < 1 || s.ncol < 1) {
        fail(name, "%s must have at least one row and one column");
    }
    // Widened before multiplying: 50000 x 50000 is 2,500,000,000, which does not fit an int.
    s.total = static_cast<std::int64_t>(s.nrow) * s.ncol;
    if (s.total > kMaxMatrixValues) throw std::length_error(matrix_limit_message());
    return s;
}

// Checks an integer or raw payload and returns its values as floats.
const float* float_payload(SEXP payload, const Shape& s, const std::string& name) {
    // R has no 32-bit float vector, so the bits travel in integers, one per value, or in raw
    // bytes, four per value: a 2 x 3 matrix needs 6 integers or 24 bytes. Callers must rule out
    // other types first, as whatever is not an integer vector is read as raw.
    if (TYPEOF(payload) == INTSXP) {
        if (Rf_xlength(payload) != s.total) {
            fail(name, "%s float32 payload length does not match its dimensions");
        }
        return reinterpret_cast<const float*>(INTEGER(payload));
    }
    if (s.total > kMaxRawFloatValues) {
        throw std::length_error(name + " float32 payload exceeds R vector limits");
    }
    if (static_cast<std::int64_t>(Rf_xlength(payload)) != 4 * s.total) {
        fail(name, "%s float32 raw payload length does not match its dimensions");
    }
    return reinterpret_cast<const float*>(RAW(payload));
}

const double* double_payload(SEXP payload, const Shape& s, const std::string& name) {
    if (Rf_xlength(payload) != s.total) fail(name, "%s payload length does not match its dimensions");
    return REAL(payload);
}

bool float_bits_all_finite(const float* values, std::int64_t total) {
    for (std::int64_t i = 0; i < total; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, values + i, sizeof bits);
        // The mask drops the sign bit, so one comparison covers both signs: negative infinity,
        // 0xff800000, becomes 0x7f800000 and is rejected.
        if ((bits & 0x7fffffffu) > 0x7f7fffffu) return false;  // beyond FLT_MAX, Inf or NaN
    }
    return true;
}

// Fills view.owned but leaves view.data null; make_row_major_float32_view sets it afterwards. The
// shape must already be stored in the view.
void narrow_into(RowMajorFloat32View& view, const double* values, const char* layout,
                 const std::string& name) {
    view.input_owns_data = true;
    view.float32_compatibility_conversion = true;
    view.input_layout = layout;
    if (!copy_column_major_to_row_major_float(values, view.owned, view.nrow, view.ncol, true, 1)) {
        fail(name, "%s requires finite values");
    }
}

}  // namespace

bool has_row_major_marker(SEXP x) {
    static SEXP marker = Rf_install("Vondrel_row_major_float32");
    SEXP value = Rf_getAttrib(x, marker);
    if (Rf_isNull(value)) return false;
    // A marker of FALSE or NA counts like an absent one, so the payload is then taken as
    // column-major.
    return Rf_asLogical(value) == TRUE;
}

MatrixInputView make_matrix_input_view(SEXP x, const std::string& name) {
    const Shape s = resolve_shape(x, name);
    MatrixInputView view;
    view.nrow = s.nrow;
    view.ncol = s.ncol;
    if (TYPEOF(x) == REALSXP) {
        // Values are not tested for being finite on this path, nor for float payloads below; only
        // shape, type and length are checked.
        view.double_values = double_payload(x, s, name);
        return view;
    }
    if (!Rf_isS4(x)) fail(name, "%s must be an ordinary R double matrix or float::fl()/float32 object");
    SEXP payload = data_slot(x);
    switch (TYPEOF(payload)) {
        case INTSXP:
        case RAWSXP:
            view.float_values = float_payload(payload, s, name);
            view.is_float32 = true;
            view.row_major = has_row_major_marker(x);
            return view;
        case REALSXP:
            view.double_values = double_payload(payload, s, name);
            return view;
        default:
            fail(name, "%s must be an ordinary R double matrix or float::fl()/float32 object");
    }
}

RowMajorFloat32View make_row_major_float32_view(SEXP x, const std::string& name) {
    const Shape s = resolve_shape(x, name);
    RowMajorFloat32View view;
    view.nrow = s.nrow;
    view.ncol = s.ncol;
    if (TYPEOF(x) == REALSXP) {
        narrow_into(view, double_payload(x, s, name), kLayoutRDouble, name);
    } else {
        if (!Rf_isS4(x)) fail(name, "%s must be an ordinary R double matrix or float::fl()/float32 object");
        SEXP payload = data_slot(x);
        const int type = TYPEOF(payload);
        if (type == INTSXP || type == RAWSXP) {
            const float* values = float_payload(payload, s, name);
            // Refused before any copy is made.
            if (!float_bits_all_finite(values, s.total)) fail(name, "%s requires finite values");
            if (has_row_major_marker(x)) {
                view.data = values;
                view.input_layout = kLayoutDirectRowMajor;
            } else if (s.nrow == 1 || s.ncol == 1) {
                view.data = values;
                view.input_layout = kLayoutDirectRowCompatible;
            } else {
                view.input_owns_data = true;
                view.input_layout = kLayoutColumnMajorFloat32;
                view.owned.assign(static_cast<std::size_t>(s.total), 0.0f);
                transpose_column_major_floats(values, view.owned.data(), s.nrow, s.ncol);
            }
        } else if (type == REALSXP) {
            narrow_into(view, double_payload(payload, s, name), kLayoutS4Double, name);
        } else {
            fail(name, "%s must be a float::fl()/float32 object with an integer or raw @Data payload");
        }
    }
    // Still null exactly when the values went into owned. Setting it last matters, because filling
    // owned may move its storage.
    if (view.data == nullptr) view.data = view.owned.data();
    return view;
}

// input_type names the view's own value type, so it reads float32 for double input too; the layout
// and the conversion flag tell where the values came from.
void add_float32_input_diagnostics(NamedList& out, const RowMajorFloat32View& view) {
    out.add_string("input_type", "float32");
    out.add_string("input_layout", view.input_layout);
    out.add_bool("input_owns_data", view.input_owns_data);
    out.add_bool("float32_compatibility_conversion", view.float32_compatibility_conversion);
}

}  // namespace vondrel
