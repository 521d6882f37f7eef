// Descriptor parsing. Views are unwound in a loop (outermost first, then
// applied innermost first), so nesting depth costs no native stack.
#include "filebacked/matrix_source.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "filebacked/exact_counts.h"
#include "interface/source_descriptor_nesting.h"
#include "interface/matrix_input.h"

namespace vondrel {
namespace {

// The descriptor as a list: a non-list goes through R's as.list, and the
// result is held by the record being built.
Rcpp::List descriptor_list(SEXP value, MatrixSource& holder) {
    if (TYPEOF(value) == VECSXP) return Rcpp::List(value);
    Rcpp::Function as_list("as.list", R_BaseEnv);
    Rcpp::List converted(as_list(value));
    holder.held.emplace_back(converted);
    return converted;
}

// Rcpp's name lookup: a missing key fails with its index error.
SEXP element(const Rcpp::List& list, const char* name) {
    return list[name];
}

std::string read_format(const Rcpp::List& list) { return Rcpp::as<std::string>(element(list, "format")); }

bool is_na_string(SEXP value) {
    return TYPEOF(value) == STRSXP && Rf_xlength(value) == 1 && STRING_ELT(value, 0) == NA_STRING;
}

[[noreturn]] void fail(const char* message) { throw std::invalid_argument(message); }

// Assembled byte by byte, so the result does not depend on the host's byte order or on alignment:
// bytes 0x10 0x01 0x00 0x00 give 272. The casts come before the shifts because shifting a high
// byte by 24 could overflow a signed int.
std::uint32_t read_le_u32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// A "f32" or "fbin" descriptor without views.
void parse_file_base(const Rcpp::List& list, const std::string& format, MatrixSource& src) {
    // Also refuses "memory" when parse_chain was called for files only, as well as unknown
    // formats.
    if (format != "f32" && format != "fbin") fail("File-backed KNN requires f32 or fbin input");
    SEXP path = element(list, "path");
    src.path = Rcpp::as<std::string>(path);
    // An NA path names no file (rather than one called "NA").
    const bool no_file = is_na_string(path);
    src.nrow = exact_positive_integer(element(list, "nrow"), "nrow");
    src.ncol = exact_positive_integer(element(list, "ncol"), "ncol");
    src.header_bytes = format == "fbin" ? 8 : 0;
    const std::uint64_t row_bytes = src.ncol * 4;
    // The order of the tests matters: once ncol is known to be below 2^31, row_bytes cannot have
    // wrapped, and the division then shows that the file size computed below fits in 64 bits.
    if (src.nrow >= (std::uint64_t(1) << 32) || src.ncol >= (std::uint64_t(1) << 31) ||
        (~std::uint64_t(0) - src.header_bytes) / row_bytes < src.nrow)
        fail("File-backed dimensions exceed native limits");
    // Held back until the dimensions have been checked, so their errors are reported first.
    if (no_file) fail("File-backed source size differs from descriptor");

    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status status = fs::status(src.path, ec);
    // A missing file passes this line and gets the size message from the next; other failures,
    // such as a denied directory, surface with the system's text.
    if (ec && status.type() != fs::file_type::not_found) throw std::runtime_error(ec.message());
    if (!fs::is_regular_file(status)) fail("File-backed source size differs from descriptor");
    const std::uintmax_t size = fs::file_size(src.path, ec);
    if (ec) throw std::runtime_error(ec.message());
    // Must match exactly, so trailing bytes are refused as well as a truncated file. A 1000 x 50
    // "fbin" file needs 8 + 1000 * 200 = 200008 bytes.
    if (size != src.header_bytes + src.nrow * row_bytes) fail("File-backed source size differs from descriptor");
    if (format == "fbin") {
        std::ifstream in(src.path, std::ios::binary);
        unsigned char header[8];
        // The read is tested first, so a failed one never leads to comparing unset header bytes.
        if (!in.read(reinterpret_cast<char*>(header), 8) || read_le_u32(header) != src.nrow ||
            read_le_u32(header + 4) != src.ncol)
            fail("fbin header differs from descriptor");
    }
    src.first = 0;
    src.resident = false;
    src.data = R_NilValue;
    src.resident_rows = 0;
}

// A "memory" descriptor.
void parse_memory(const Rcpp::List& list, MatrixSource& src) {
    SEXP data = element(list, "data");
    src.nrow = exact_positive_integer(element(list, "nrow"), "nrow");
    src.ncol = exact_positive_integer(element(list, "ncol"), "ncol");
    if (Rf_isS4(data) && Rf_inherits(data, "float32")) {
        Rcpp::S4 object(data);
        SEXP payload = object.slot("Data");
        SEXP dim = Rf_getAttrib(payload, R_DimSymbol);
        // Tests run left to right: type and length of dim are known before its elements are read,
        // and both are at least 1 before the unsigned casts, which would turn a negative value
        // into a huge one.
        const bool ok = TYPEOF(payload) == INTSXP && TYPEOF(dim) == INTSXP && Rf_xlength(dim) == 2 &&
                        INTEGER(dim)[0] >= 1 && INTEGER(dim)[1] >= 1 &&
                        static_cast<std::uint64_t>(INTEGER(dim)[0]) == src.nrow &&
                        static_cast<std::uint64_t>(INTEGER(dim)[1]) == src.ncol &&
                        static_cast<std::uint64_t>(Rf_xlength(payload)) == src.nrow * src.ncol;
        if (!ok) fail("Resident float32 KNN matrix differs from descriptor");
        // The integer vector holds the float bit patterns, so it is reinterpreted, not converted.
        // The pointer is borrowed and valid only while the R object stays protected.
        src.float32_data = reinterpret_cast<const float*>(INTEGER(payload));
        // The system's own transforms store rows contiguously and say so.
        src.float32_row_major = has_row_major_marker(data);
        src.resident_rows = src.nrow;
    } else {
        // A double matrix is wrapped without copying, while an integer one is converted into a new
        // matrix; resident_matrix keeps whichever it is alive.
        Rcpp::NumericMatrix m(data);
        if (static_cast<std::uint64_t>(m.nrow()) != src.nrow || static_cast<std::uint64_t>(m.ncol()) != src.ncol)
            fail("Resident KNN matrix differs from descriptor");
        src.resident_matrix = m;
        src.resident_matrix_rows = m.nrow();
        src.resident_rows = src.nrow;
    }
    src.first = 0;
    src.resident = true;
    // Stores the object from the descriptor, not the converted matrix: same_source_data compares
    // identity, and two conversions of one integer matrix would be different objects.
    src.data = data;
    src.path.clear();
}

// A descriptor followed through its views to the base descriptor, in a
// loop: views outermost first, the base list and its format.
struct SourceChain {
    MatrixSource source;  // holds the lists made from non-list values
    std::vector<Rcpp::List> views;
    Rcpp::List base;
    std::string format;
};

// Reads just the format and source entries; dimensions, files and view bounds are checked later by
// parse_chain.
SourceChain follow_source_views(SEXP descriptor, const std::string& argument) {
    SourceChain chain;
    SourceDescriptorNesting nesting(argument);
    nesting.enter(descriptor);
    Rcpp::List list = descriptor_list(descriptor, chain.source);
    std::string format = read_format(list);
    while (format == "view") {
        chain.views.push_back(list);
        SEXP inner = element(list, "source");
        // Entered before its contents are read, so a chain that refers back to itself is refused
        // instead of looping forever.
        nesting.enter(inner);
        list = descriptor_list(inner, chain.source);
        format = read_format(list);
    }
    chain.base = list;
    chain.format = format;
    return chain;
}

MatrixSource parse_chain(SourceChain chain, bool files_only) {
    MatrixSource& src = chain.source;
    if (!files_only && chain.format == "memory") parse_memory(chain.base, src);
    else parse_file_base(chain.base, chain.format, src);

    const char* exceeds = files_only ? "File-backed view exceeds its source" : "KNN view exceeds its source";
    const std::vector<Rcpp::List>& views = chain.views;
    // Reverse order starts at the innermost view, since each view's bounds refer to the source
    // directly below it. On 100 base rows, an inner view with first 11, nrow 50 and an outer one
    // with first 5, nrow 10 move src.first from 0 to 10 to 14 and leave nrow 10.
    for (auto it = views.rbegin(); it != views.rend(); ++it) {
        const std::uint64_t first = exact_positive_integer(element(*it, "first"), "view first");
        const std::uint64_t nrow = exact_positive_integer(element(*it, "nrow"), "view nrow");
        // Testing first against nrow beforehand keeps the unsigned subtraction from wrapping. With
        // 100 rows and first = 91, up to 10 rows are allowed.
        if (src.nrow < first || src.nrow - first + 1 < nrow) fail(exceeds);
        src.nrow = nrow;
        src.first += first - 1;
    }
    // src is a reference into chain, so without the explicit move the record would be copied.
    return std::move(src);
}

}  // namespace

MatrixSource parse_matrix_source(SEXP descriptor, const std::string& argument) {
    return parse_chain(follow_source_views(descriptor, argument), false);
}

MatrixSource parse_file_source(SEXP descriptor, const std::string& argument) {
    return parse_chain(follow_source_views(descriptor, argument), true);
}

// Clears the borrowed pointers before the lists that may own their targets. The dimensions and the
// resident flag keep their old values, so the record must not be read from afterwards.
void matrix_source_destroy(MatrixSource& source) {
    source.resident_matrix = Rcpp::NumericMatrix(0, 0);
    source.resident_matrix_rows = 0;
    source.float32_data = nullptr;
    source.data = R_NilValue;
    source.held.clear();
    std::string().swap(source.path);
}

// View ranges are ignored, so callers that need the same rows must also compare first and nrow.
// Two spellings of one path, or two equal but separate R matrices, count as different data.
bool same_source_data(const MatrixSource& a, const MatrixSource& b) {
    if (a.resident && b.resident) return a.data == b.data;
    if (!a.resident && !b.resident) return a.path == b.path;
    return false;
}

}  // namespace vondrel
