/*
 * Opens the file behind an R source descriptor and serves ranges of its rows as finite floats.
 * Opening parses the descriptor, walks through nested views to the base that holds the access mode
 * and the optional stamp, and opens a stream. Each read then checks the range, the stamp and the
 * byte arithmetic before it seeks. The stream and its position are shared state in PostingInput,
 * so reads must not overlap.
 */
#include "filebacked/posting_input.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "filebacked/file_stamp.h"

namespace vondrel {
namespace posting {

namespace {

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

std::string element_string(const Rcpp::List& list, const char* name) {
    return Rcpp::as<std::string>(list[name]);
}

// Looking up a name that an Rcpp list lacks throws, so an optional entry is tested for here first.
bool has_name(const Rcpp::List& list, const char* name) {
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    if (Rf_isNull(names)) return false;
    for (R_xlen_t i = 0; i < Rf_xlength(names); ++i)
        if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return true;
    return false;
}

}  // namespace

// The stamp is decimal text because present-day nanosecond counts exceed what an R double holds
// exactly. On failure `stamp` is left unchanged.
bool posting_stamp(const std::string& path, std::string& stamp) {
    // The stamp counts nanoseconds of the file clock.
    static_assert(std::is_same<std::filesystem::file_time_type::period, std::nano>::value,
                  "file-clock ticks must be nanoseconds");
    const FileStamp now = file_stamp(path);
    if (!now.known) return false;
    stamp = std::to_string(static_cast<long long>(now.write_time));
    return true;
}

void open_posting_input(SEXP spec, PostingInput& input) {
    input.source = parse_matrix_source(spec, "spec");
    if (input.source.resident) fail("Posting construction requires file-backed input.");
    Rcpp::List base(spec);
    while (element_string(base, "format") == "view") {
        Rcpp::List inner(static_cast<SEXP>(base["source"]));
        base = inner;
    }
    const std::string access = element_string(base, "access");
    // Without this entry the stamp stays empty, and reads skip the change check.
    if (has_name(base, "stamp")) input.stamp = element_string(base, "stamp");
    if (access == "stream") {
        input.stream.open(input.source.path, std::ios::in | std::ios::binary);
        if (!input.stream.good()) fail("Cannot open posting input.");
    } else if (access == "mmap") {
        fail("Posting mmap input is unavailable on this platform.");
    } else {
        fail("Unknown posting input access mode.");
    }
}

void read_posting_input_rows(PostingInput& input, std::uint64_t start, std::uint64_t count, float* out) {
    const MatrixSource& src = input.source;
    // Testing start first keeps the subtraction from wrapping, and no sum is formed that could
    // overflow. For 10 rows, start 8 with count 2 passes and count 3 fails.
    if (start > src.nrow || src.nrow - start < count) fail("Posting read exceeds source rows.");
    // Repeated on each read, so a file modified between two chunks is noticed at the next one.
    if (!input.stamp.empty()) {
        std::string now;
        if (!posting_stamp(src.path, now) || now != input.stamp) fail("Posting input changed after descriptor creation.");
    }
    const std::uint64_t limit = std::uint64_t(1) << 62;
    const std::uint64_t D = src.ncol;
    if ((count != 0 && D > (limit - 1) / count)) fail("Posting byte count exceeds native limits.");
    const std::uint64_t values = count * D;
    // Visible rows are shifted by the view's first row. With first 100, start 5, 3 columns and a
    // 64-byte header, the offset is 64 + 105 * 12 = 1324.
    const std::uint64_t row = src.first + start;
    if (D != 0 && row > (std::numeric_limits<std::uint64_t>::max() - src.header_bytes) / D / 4)
        fail("Posting byte count exceeds native limits.");
    const std::uint64_t offset = src.header_bytes + row * D * 4;
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::streamoff>::max()))
        fail("Posting byte count exceeds native limits.");
    // A failure flag left by an earlier read would make the seek fail.
    input.stream.clear();
    input.stream.seekg(static_cast<std::streamoff>(offset), std::ios::beg);
    if (values > 0) input.stream.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(values * 4));
    // A file that ends too early sets the fail flag, so a short read is an error and not a partly
    // filled buffer.
    if (input.stream.fail() || input.stream.bad()) fail("Cannot read posting input rows.");
    const float float_max = std::numeric_limits<float>::max();
    for (std::uint64_t i = 0; i < values; ++i)
        if (!(std::fabs(out[i]) <= float_max)) fail("Posting input contains nonfinite float32 values.");
}

}  // namespace posting
}  // namespace vondrel
