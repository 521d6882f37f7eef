/*
 * Turns an R descriptor of a row file, possibly wrapped in views, into a path, a shape and a
 * starting row that a reader can use directly. hnsw_file_source walks inwards to the file
 * descriptor, file_source checks that against the file on disk, and the views are then applied
 * outwards, each narrowing the row range left by the one inside it. Values from R pass through
 * element, single_string and hnsw_file_positive_int, which turn bad input into C++ exceptions.
 */
#include "faiss/hnsw_file_source.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <cstddef>
#include <vector>

#include "interface/source_descriptor_nesting.h"

namespace vondrel {

namespace {

// The descriptor as a list: lists as they are, anything else through as.list.
SEXP as_list(SEXP x) {
    // The returned list is not protected here; hnsw_file_source stores it in `levels` before
    // reading its elements.
    if (TYPEOF(x) == VECSXP) return x;
    SEXP call = PROTECT(Rf_lang2(Rf_install("as.list"), x));
    SEXP out = Rcpp::Rcpp_eval(call, R_BaseEnv);
    UNPROTECT(1);
    return out;
}

// The first element of that name wins when names repeat. A list with no names at all gets a
// different message from one that lacks this name.
SEXP element(SEXP list, const char* name) {
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    if (Rf_isNull(names)) throw std::invalid_argument("Object was created without names.");
    const R_xlen_t n = XLENGTH(list);
    for (R_xlen_t i = 0; i < n; ++i) {
        SEXP nm = STRING_ELT(names, i);
        if (nm != NA_STRING && std::strcmp(CHAR(nm), name) == 0) return VECTOR_ELT(list, i);
    }
    char text[256];
    std::snprintf(text, sizeof text, "Index out of bounds: [index='%s'].", name);
    throw std::invalid_argument(text);
}

// A single string; NA comes back as the empty optional (is_na true).
std::string single_string(SEXP value, bool* is_na) {
    if (TYPEOF(value) == CHARSXP) {
        *is_na = value == NA_STRING;
        return *is_na ? std::string() : std::string(CHAR(value));
    }
    if (TYPEOF(value) != STRSXP || XLENGTH(value) != 1) {
        char text[256];
        std::snprintf(text, sizeof text, "Expecting a single string value: [type=%s; extent=%lld].",
                      Rf_type2char(TYPEOF(value)), static_cast<long long>(Rf_xlength(value)));
        throw std::invalid_argument(text);
    }
    SEXP s = STRING_ELT(value, 0);
    *is_na = s == NA_STRING;
    return *is_na ? std::string() : std::string(Rf_translateCharUTF8(s));
}

[[noreturn]] void size_differs() {
    throw std::invalid_argument("HNSW file-backed source size differs from descriptor");
}

HnswFileSource file_source(SEXP list, const std::string& format) {
    // An NA format arrives as an empty string and is refused here too.
    if (format != "f32" && format != "fbin") throw std::invalid_argument("HNSW file-backed input must be f32 or fbin");
    HnswFileSource src;
    bool path_na = false;
    src.path = single_string(element(list, "path"), &path_na);
    if (path_na) throw std::invalid_argument("HNSW file-backed source path must not be NA");
    src.nrow = hnsw_file_positive_int(element(list, "nrow"), "nrow");
    src.ncol = hnsw_file_positive_int(element(list, "ncol"), "ncol");
    src.header_bytes = format == "fbin" ? 8 : 0;
    src.label = format;

    const std::uint64_t row_bytes = static_cast<std::uint64_t>(src.ncol) * 4u;
    // Dividing the maximum by the row size tests the row count without forming a product that
    // could wrap.
    const std::uint64_t limit = (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(src.header_bytes)) / row_bytes;
    if (static_cast<std::uint64_t>(src.nrow) > limit)
        throw std::invalid_argument("HNSW file-backed dimensions exceed native limits");
    // For "fbin" with 10 rows of 3 columns this is 8 + 10 * 12 = 128 bytes.
    const std::uint64_t expected = static_cast<std::uint64_t>(src.header_bytes) + static_cast<std::uint64_t>(src.nrow) * row_bytes;

    if (src.path.empty()) size_differs();
    const std::string expanded = R_ExpandFileName(src.path.c_str());
    src.path = expanded;
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status st = fs::status(expanded, ec);
    // A missing file also sets ec, but is let through so that the next check reports it as a size
    // difference. Other failures, such as a denied directory, keep the system's message.
    if (ec && st.type() != fs::file_type::not_found) throw std::runtime_error(ec.message());
    if (st.type() != fs::file_type::regular) size_differs();
    const std::uintmax_t size = fs::file_size(expanded, ec);
    if (ec) throw std::runtime_error(ec.message());
    // Equality is required, so trailing bytes are refused as well as a short file.
    if (static_cast<std::uint64_t>(size) != expected) size_differs();

    if (format == "fbin") {
        // The smart pointer closes the file on the throws below as well, and does not call fclose
        // when fopen returned null.
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(expanded.c_str(), "rb"), &std::fclose);
        std::uint32_t header[2] = {0, 0};
        unsigned char bytes[8];
        if (!f || std::fread(bytes, 1, 8, f.get()) != 8)
            throw std::invalid_argument("HNSW fbin header differs from descriptor");
        for (int w = 0; w < 2; ++w)  // little-endian whatever the host
            header[w] = static_cast<std::uint32_t>(bytes[4 * w]) | static_cast<std::uint32_t>(bytes[4 * w + 1]) << 8 |
                        static_cast<std::uint32_t>(bytes[4 * w + 2]) << 16 | static_cast<std::uint32_t>(bytes[4 * w + 3]) << 24;
        // The size alone cannot tell shapes apart: 2 x 6 and 3 x 4 both take 8 + 48 = 56 bytes.
        // Comparing rows and columns with the header does.
        if (header[0] != static_cast<std::uint32_t>(src.nrow) || header[1] != static_cast<std::uint32_t>(src.ncol))
            throw std::invalid_argument("HNSW fbin header differs from descriptor");
    }
    return src;
}

}  // namespace

int hnsw_file_positive_int(SEXP value, const char* name) {
    char text[256];
    if (Rf_xlength(value) != 1) {
        std::snprintf(text, sizeof text, "%s must be a scalar integer", name);
        throw std::invalid_argument(text);
    }
    double v;
    switch (TYPEOF(value)) {
        // NA becomes NaN, so the finite test below refuses it together with NaN and infinite
        // doubles.
        case INTSXP: v = INTEGER(value)[0] == NA_INTEGER ? NAN : INTEGER(value)[0]; break;
        case LGLSXP: v = LOGICAL(value)[0] == NA_LOGICAL ? NAN : LOGICAL(value)[0]; break;
        case REALSXP: v = REAL(value)[0]; break;
        default:
            std::snprintf(text, sizeof text, "Not compatible with requested type: [type=%s; target=%s].",
                          Rf_type2char(TYPEOF(value)), "double");
            throw std::invalid_argument(text);
    }
    // Every int is exact in a double, so what passes converts without loss: 3.0 gives 3 and TRUE
    // gives 1, while 2.5 and 0 are refused.
    if (!std::isfinite(v) || v < 1.0 || v != std::floor(v) || v > 2147483647.0) {
        std::snprintf(text, sizeof text, "%s must be a positive integer within FAISS limits", name);
        throw std::invalid_argument(text);
    }
    return static_cast<int>(v);
}

HnswFileSource hnsw_file_source(SEXP descriptor) {
    // Walk down to the file descriptor in a loop, keeping each view level
    // (protected through `levels`), then apply the views from the innermost
    // outwards: the same check order as parsing the source of a view first.
    std::vector<Rcpp::RObject> levels;
    SourceDescriptorNesting nesting("source");
    nesting.enter(descriptor);
    SEXP current = as_list(descriptor);
    levels.emplace_back(current);
    std::string format;
    for (;;) {
        bool na = false;
        format = single_string(element(current, "format"), &na);
        // Anything but a view ends the walk; whether the format is a supported one is left to
        // file_source.
        if (na || format != "view") break;
        SEXP inner = element(current, "source");
        nesting.enter(inner);
        current = as_list(inner);
        levels.emplace_back(current);
    }
    HnswFileSource src = file_source(current, format);
    // The last level is the file descriptor itself, so the views start at size - 2. Without views
    // that is -1 and the loop is skipped, which is why the counter is signed.
    for (std::ptrdiff_t level = static_cast<std::ptrdiff_t>(levels.size()) - 2; level >= 0; --level) {
        SEXP view = levels[static_cast<std::size_t>(level)];
        const int first = hnsw_file_positive_int(element(view, "first"), "view first");
        const int nrow = hnsw_file_positive_int(element(view, "nrow"), "view nrow");
        // src.nrow is the row count left by the level inside, not the file's. With 100 rows and
        // first = 91, 100 - 91 + 1 = 10 rows remain, so nrow = 10 passes and 11 is refused.
        if (src.nrow < first || static_cast<std::int64_t>(src.nrow) - first + 1 < nrow)
            throw std::invalid_argument("HNSW file-backed view exceeds its source");
        src.nrow = nrow;
        // Offsets add up across levels: an inner view with first = 11 gives 10, and an outer one
        // with first = 3 moves it to 12.
        src.first_row += first - 1;
    }
    // One "view_" per level, prefixed once: deep chains cost linear time.
    const std::size_t views = levels.size() - 1;
    std::string label;
    label.reserve(views * 5 + src.label.size());
    for (std::size_t v = 0; v < views; ++v) label += "view_";
    src.label = label + src.label;
    return src;
}

}  // namespace vondrel
