/*
 * Turns an R matrix argument into a row-major float32 view that FAISS can read, either borrowing
 * the R payload or filling a buffer the view owns. Dimensions are read first, then the payload
 * length is checked against them, and only then are values touched. Double payloads are narrowed
 * or normalised into the owned buffer; float32 payloads are scanned for non-finite values and
 * borrowed when their order already suits, else transposed. A borrowed view points into R memory,
 * so the R object must stay alive and unmodified for as long as the view is used.
 */
#include "interface/argument_checks.h"
#include "faiss/faiss_input_adapter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "interface/matrix_input.h"
#include "faiss/faiss_thread_request.h"
#include "interface/row_major_copy.h"
#include "interface/row_normalize.h"

namespace vondrel {
namespace {

// At four bytes per value this is 2^52 bytes, the longest vector R allows; testing it first also
// keeps the product 4 * total far from overflow.
constexpr std::int64_t kMaxRawFloatValues = std::int64_t(1) << 50;
constexpr const char* kNotFiniteFloat32 =
    "FAISS float32 input requires finite values representable in float32";

[[noreturn]] void fail(const std::string& name, const char* pattern) {
    fail_for_argument(name, pattern);
}

// The Data slot of an S4 object, or null when it has none (checked before
// reading, so R's own slot error never long-jumps through these frames).
SEXP data_slot_or_null(SEXP x) {
    // Looked up once; R never collects symbols, so the static stays valid for the session.
    static SEXP data_sym = Rf_install("Data");
    if (!Rf_isS4(x) || !R_has_slot(x, data_sym)) return nullptr;
    return R_do_slot(x, data_sym);
}

int loop_threads(std::int64_t total, int n_threads) {
    return float_copy_thread_count(total, faiss_thread_request(n_threads));
}

// Every single-precision bit pattern finite (NaN and infinities are not).
bool float_bits_all_finite(const float* values, std::int64_t total, int n_threads) {
    const int threads = loop_threads(total, n_threads);
    // The shared flag starts true and can only be cleared, so the order in which threads finish
    // does not matter.
    unsigned char all = 1;
#pragma omp parallel num_threads(threads)
    {
        unsigned char local = 1;
#pragma omp for schedule(static)
        for (std::int64_t i = 0; i < total; ++i) {
            std::uint32_t bits;
            std::memcpy(&bits, values + i, sizeof bits);
            // Masking off the sign leaves the magnitude bits. 0x7f7fffff is the largest finite
            // float, infinity is 0x7f800000 and NaNs lie above that, so one integer comparison
            // covers them all, and it still works if the compiler assumes finite math.
            if ((bits & 0x7fffffffu) > 0x7f7fffffu) local = 0;
        }
        // Each thread gathers its finding in a local flag and writes the shared one at most once,
        // which keeps the scan loop free of synchronisation.
        if (!local) {
#pragma omp atomic write
            all = 0;
        }
    }
    return all != 0;
}

// Column-major float payload into row-major, 32 x 32 tiles, blocks of 32
// output rows split over the threads.
void transpose_floats(const float* src, float* dst, std::int64_t nrow, std::int64_t ncol,
                      int n_threads) {
    const int threads = loop_threads(nrow * ncol, n_threads);
    // Rounds up so a partial last tile is included: 70 rows with tiles of 32 give (70 + 31) / 32 =
    // 3 tiles, the last covering rows 64 to 69.
    const std::int64_t row_tiles = (nrow + kCopyTile - 1) / kCopyTile;
#pragma omp parallel for num_threads(threads) schedule(static)
    for (std::int64_t rt = 0; rt < row_tiles; ++rt) {
        const std::int64_t r0 = rt * kCopyTile;
        const std::int64_t r1 = std::min(r0 + kCopyTile, nrow);
        for (std::int64_t c0 = 0; c0 < ncol; c0 += kCopyTile) {
            const std::int64_t c1 = std::min(c0 + kCopyTile, ncol);
            for (std::int64_t j = c0; j < c1; ++j) {
                const float* col = src + j * nrow;
                // Each thread owns whole output rows, so no two threads write the same element. In
                // a 2 x 3 matrix, row 0 of column 2 moves from src[4] to dst[2].
                for (std::int64_t i = r0; i < r1; ++i) dst[i * ncol + j] = col[i];
            }
        }
    }
}

// Double payload (column-major) into the view: narrowed, or normalised row
// by row for "cosine" and "correlation".
void read_double_payload(FaissFloat32View& view, const double* values, const std::string& metric,
                         int n_threads) {
    const std::int64_t n = view.nrow;
    const std::int64_t d = view.ncol;
    // Metrics that need no normalisation take the threaded copy, whose false return is reported as
    // a non-finite value.
    if (!faiss_metric_normalizes(metric)) {
        if (!copy_column_major_to_row_major_float(values, view.owned, n, d, true,
                                                  faiss_thread_request(n_threads))) {
            throw std::invalid_argument(kNotFiniteFloat32);
        }
        return;
    }
    const bool center = metric == "correlation";
    view.owned.assign(static_cast<std::size_t>(n * d), 0.0f);
    view.zero_rows.assign(static_cast<std::size_t>(n), 0);
    // One scratch row serves every iteration, so this loop must stay on a single thread unless
    // each thread gets its own. Scaling happens in double and is narrowed afterwards, so rounding
    // to float comes last.
    std::vector<double> row(static_cast<std::size_t>(d));
    for (std::int64_t i = 0; i < n; ++i) {
        for (std::int64_t j = 0; j < d; ++j) row[j] = values[i + j * n];
        // The flag records rows for which normalisation returned true, keeping them recognisable
        // once their original values are gone from the view.
        view.zero_rows[i] = normalize_row(row.data(), d, center) ? 1 : 0;
        float* dst = view.owned.data() + i * d;
        for (std::int64_t j = 0; j < d; ++j) dst[j] = static_cast<float>(row[j]);
    }
}

// Address of the payload of a matrix argument, or null.
const void* payload_address(SEXP x) {
    if (TYPEOF(x) == REALSXP) return REAL(x);
    SEXP p = data_slot_or_null(x);
    if (p == nullptr) return nullptr;
    switch (TYPEOF(p)) {
        case REALSXP: return REAL(p);
        case INTSXP: return INTEGER(p);
        case RAWSXP: return RAW(p);
        default: return nullptr;
    }
}

}  // namespace

std::pair<int, int> faiss_input_dims(SEXP x, const std::string& name) {
    SEXP d = Rf_getAttrib(x, R_DimSymbol);
    // A float32 object may carry its shape on the slot rather than on itself; the object's own dim
    // wins when both exist.
    if (Rf_isNull(d)) {
        SEXP slot = data_slot_or_null(x);
        if (slot != nullptr) d = Rf_getAttrib(slot, R_DimSymbol);
    }
    if (Rf_isNull(d) || Rf_xlength(d) != 2) {
        fail(name, "%s must be a two-dimensional numeric or float32 matrix");
    }
    const int nrow = dim_element(d, 0);
    const int ncol = dim_element(d, 1);
    // NA_INTEGER is INT_MIN and would fail the lower bound anyway; naming it keeps the intent
    // visible.
    if (nrow == NA_INTEGER || ncol == NA_INTEGER || nrow < 1 || ncol < 1) {
        fail(name, "%s must have at least one row and one column");
    }
    return {nrow, ncol};
}

void faiss_check_payload_holds_dims(SEXP x, std::pair<int, int> dims, const std::string& name) {
    // Widened before multiplying: 100000 x 100000 is 10^10, which does not fit an int.
    const std::int64_t total = static_cast<std::int64_t>(dims.first) * dims.second;
    if (total > kMaxMatrixValues) throw std::length_error(matrix_limit_message());
    if (TYPEOF(x) == REALSXP) {
        if (Rf_xlength(x) != total) fail(name, "%s payload length does not match its dimensions");
        return;
    }
    SEXP payload = data_slot_or_null(x);
    if (payload == nullptr) return;
    switch (TYPEOF(payload)) {
        case INTSXP:
            if (Rf_xlength(payload) != total)
                fail(name, "%s float32 payload length does not match its dimensions");
            break;
        case RAWSXP:
            if (total > kMaxRawFloatValues)
                throw std::length_error(name + " float32 payload exceeds R vector limits");
            // A raw payload is counted in bytes, so a 10 x 3 matrix needs exactly 120.
            if (static_cast<std::int64_t>(Rf_xlength(payload)) != 4 * total)
                fail(name, "%s float32 raw payload length does not match its dimensions");
            break;
        case REALSXP:
            if (Rf_xlength(payload) != total) fail(name, "%s payload length does not match its dimensions");
            break;
        default:
            break;
    }
}

FaissFloat32View make_faiss_float32_view(SEXP x, const std::string& name,
                                         const std::string& metric, int n_threads) {
    // An S4 object without a Data slot is refused before any slot is read.
    if (TYPEOF(x) != REALSXP && Rf_isS4(x) && data_slot_or_null(x) == nullptr) {
        fail(name, "%s must be a float::fl()/float32 object with an integer or raw @Data payload");
    }
    const std::pair<int, int> dims = faiss_input_dims(x, name);
    FaissFloat32View view;
    view.nrow = dims.first;
    view.ncol = dims.second;
    const std::int64_t total = view.size();
    if (total > kMaxMatrixValues) throw std::length_error(matrix_limit_message());

    if (TYPEOF(x) == REALSXP) {
        view.input_layout = kLayoutRDouble;
        view.input_owns_data = true;
        view.float32_compatibility_conversion = true;
        // Must precede the read below, which indexes by the dimensions alone and would run past a
        // shorter payload.
        if (Rf_xlength(x) != total) fail(name, "%s payload length does not match its dimensions");
        read_double_payload(view, REAL(x), metric, n_threads);
    } else {
        if (!Rf_isS4(x)) {
            fail(name, "%s must be an ordinary R double matrix or a float::fl()/float32 object");
        }
        // Cannot be null here, since an S4 object without the slot was refused at the top of the
        // function.
        SEXP payload = data_slot_or_null(x);
        const float* values = nullptr;
        switch (TYPEOF(payload)) {
            case INTSXP:
                if (Rf_xlength(payload) != total) {
                    fail(name, "%s float32 payload length does not match its dimensions");
                }
                // The integers are float bit patterns, so the memory is reinterpreted; a numeric
                // conversion would destroy the values.
                values = reinterpret_cast<const float*>(INTEGER(payload));
                break;
            case RAWSXP:
                if (total > kMaxRawFloatValues) {
                    throw std::length_error(name + " float32 payload exceeds R vector limits");
                }
                if (static_cast<std::int64_t>(Rf_xlength(payload)) != 4 * total) {
                    fail(name, "%s float32 raw payload length does not match its dimensions");
                }
                values = reinterpret_cast<const float*>(RAW(payload));
                break;
            // Doubles inside the slot follow the same path as an ordinary matrix, and leave
            // `values` null so the float32 handling below is skipped.
            case REALSXP:
                view.input_layout = kLayoutS4Double;
                view.input_owns_data = true;
                view.float32_compatibility_conversion = true;
                if (Rf_xlength(payload) != total) {
                    fail(name, "%s payload length does not match its dimensions");
                }
                read_double_payload(view, REAL(payload), metric, n_threads);
                break;
            default:
                fail(name,
                     "%s must be a float::fl()/float32 object with an integer or raw @Data payload");
        }
        if (values != nullptr) {
            // The scan covers the payload in its stored order, so it can run before the layout is
            // chosen.
            const bool finite = float_bits_all_finite(values, total, n_threads);
            // Marked payloads are already row-major and are borrowed without a copy.
            if (has_row_major_marker(x)) {
                view.input_layout = kLayoutDirectRowMajor;
                view.data = values;
            } else if (view.nrow == 1 || view.ncol == 1) {
                // With a single row or column both orders coincide, as in a 1 x 5 matrix, so the
                // payload can be borrowed here too.
                view.input_layout = kLayoutDirectRowCompatible;
                view.data = values;
            } else {
                view.input_layout = kLayoutColumnMajorFloat32;
                view.input_owns_data = true;
                // The transpose is skipped for input that is about to be refused.
                if (finite) {
                    view.owned.resize(static_cast<std::size_t>(total));
                    transpose_floats(values, view.owned.data(), view.nrow, view.ncol, n_threads);
                }
            }
            if (!finite) throw std::invalid_argument(kNotFiniteFloat32);
        }
    }
    // No branch borrowed a payload, so the values are in the owned buffer. This has to wait until
    // that buffer has its final size, because resizing could move it.
    if (view.data == nullptr) view.data = view.owned.data();
    return view;
}

// Rcpp wraps a double matrix without copying, so begin() is the R payload itself. Equal values at
// different addresses do not count, and an integer matrix converted once for each argument yields
// two distinct buffers.
bool faiss_points_are_data(const Rcpp::NumericMatrix& data, const Rcpp::NumericMatrix& points) {
    return data.nrow() == points.nrow() && data.ncol() == points.ncol() && data.begin() == points.begin();
}

void faiss_finite_float_copy(const Rcpp::NumericMatrix& x, std::vector<float>& out, int n_threads) {
    faiss_finite_float_copy(x.begin(), x.nrow(), x.ncol(), out, n_threads);
}

}  // namespace vondrel
