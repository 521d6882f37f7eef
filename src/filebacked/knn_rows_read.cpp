/*
 * Reads a run of consecutive rows of a stored KNN graph into two R matrices. Both files hold k
 * 4-byte values per row, row after row, so one byte offset serves both. Range, byte limit, offset
 * and file sizes are checked before the buffers are allocated, so a bad request fails early. Each
 * value is then checked as it is copied into R's column order.
 */
#include "filebacked/knn_rows_read.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "filebacked/exact_counts.h"
#include "filebacked/result_matrix.h"
#include "interface/named_list.h"

namespace vondrel {
namespace {

[[noreturn]] void fail(const char* message) { throw std::invalid_argument(message); }

SEXP element(const Rcpp::List& list, const char* name) { return list[name]; }

// A path and whether it names a file at all (an NA path names none).
struct GraphPath {
    std::string text;
    bool na = false;
};
GraphPath read_path(const Rcpp::List& list, const char* name) {
    SEXP value = element(list, name);
    GraphPath p;
    p.text = Rcpp::as<std::string>(value);
    // Taken from the R value, since the converted text cannot tell NA from a file of that name.
    // The conversion above refuses other lengths, so element 0 exists.
    p.na = TYPEOF(value) == STRSXP && STRING_ELT(value, 0) == NA_STRING;
    return p;
}

// An NA path or a failed query counts as a wrong size, so the caller reports one mismatch message
// for each.
bool has_size(const GraphPath& p, std::uint64_t bytes) {
    if (p.na) return false;
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(p.text, ec);
    return !ec && static_cast<std::uint64_t>(size) == bytes;
}

bool read_range(const GraphPath& p, std::uint64_t offset, std::vector<unsigned char>& out) {
    if (p.na) return false;
    std::ifstream in(p.text, std::ios::binary);
    if (!in.is_open()) return false;
    in.seekg(static_cast<std::streamoff>(offset), std::ios::beg);
    // The caller sizes out to the bytes it wants; a file that ends early fails instead of leaving
    // part of the buffer zero.
    return in && in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size())) &&
           static_cast<std::size_t>(in.gcount()) == out.size();
}

// Builds the value by shifts, so the result depends on neither the host's byte order nor
// alignment.
std::uint32_t le_u32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

SEXP knn_rows_read_impl(SEXP settings) {
    Rcpp::List list;
    if (TYPEOF(settings) == VECSXP) {
        list = Rcpp::List(settings);
    } else {
        // Anything that is not a generic vector goes through R's own as.list first.
        Rcpp::Function as_list("as.list", R_BaseEnv);
        list = Rcpp::List(as_list(settings));
    }
    const GraphPath indices_path = read_path(list, "indices_path");
    const GraphPath distances_path = read_path(list, "distances_path");
    const std::uint64_t n_rows = exact_nonnegative_integer(Rcpp::as<double>(element(list, "n_rows")), "n_rows");
    const std::uint64_t n_reference =
        exact_nonnegative_integer(Rcpp::as<double>(element(list, "n_reference")), "n_reference");
    const std::uint64_t first_row = exact_nonnegative_integer(Rcpp::as<double>(element(list, "first_row")), "first_row");
    const int k = Rcpp::as<int>(element(list, "k"));
    const int count = Rcpp::as<int>(element(list, "count"));
    const double max_bytes = Rcpp::as<double>(element(list, "max_bytes"));

    // 1. Range.
    if (n_reference < 1 || n_reference > 2147483647ULL || n_rows < 1 || k < 1 || count < 1 || first_row < 1 ||
        first_row > n_rows || n_rows - first_row + 1 < static_cast<std::uint64_t>(count))
        fail("Invalid massive KNN row range or dimensions.");
    // Both are at least 1 after the range test, so the casts keep their value and the divisions by
    // kk are defined.
    const std::uint64_t kk = static_cast<std::uint64_t>(k), cc = static_cast<std::uint64_t>(count);

    // 2. Byte limit: 20 bytes per neighbour slot.
    if (!std::isfinite(max_bytes) || !(max_bytes > 0) ||
        std::trunc(max_bytes / 20.0) < static_cast<double>(cc) * static_cast<double>(kk))
        fail("Massive KNN row read exceeds its byte limit.");

    // 3. Native limits.
    const std::uint64_t limit62 = std::uint64_t(1) << 62;
    // Each division test runs before its product is formed, so the comparisons with the limit
    // never see a wrapped value.
    if (n_rows > ~std::uint64_t(0) / kk || n_rows * kk >= limit62 || (first_row - 1) > ~std::uint64_t(0) / kk ||
        (first_row - 1) * kk >= limit62)
        fail("Posting byte count exceeds native limits.");
    // Row 5 with k = 3 starts at slot 4 * 3 = 12, which is byte 48.
    const std::uint64_t offset_slots = (first_row - 1) * kk;
    // Below 2^61 slots the byte offset stays under 2^63 and fits the signed stream offset.
    if (offset_slots >= (std::uint64_t(1) << 61)) fail("Massive KNN file offset exceeds stream limits.");
    const std::uint64_t offset = offset_slots * 4;

    // 4. File sizes.
    const std::uint64_t file_bytes = n_rows * kk * 4;
    if (!has_size(indices_path, file_bytes)) fail("Massive KNN index file size mismatch.");
    if (!has_size(distances_path, file_bytes)) fail("Massive KNN distance file size mismatch.");

    // 5. The rows of both files.
    std::vector<unsigned char> ids(cc * kk * 4), dists(cc * kk * 4);
    if (!read_range(indices_path, offset, ids) || !read_range(distances_path, offset, dists))
        fail("Cannot read massive KNN row range.");

    // 6. Values.
    Rcpp::IntegerMatrix indices = allocate_integer_matrix(count, k);
    Rcpp::NumericMatrix distances = allocate_double_matrix(count, k);
    for (std::uint64_t r = 0; r < cc; ++r) {
        for (std::uint64_t j = 0; j < kk; ++j) {
            const std::size_t at = static_cast<std::size_t>((r * kk + j) * 4);
            const std::uint32_t id = le_u32(ids.data() + at);
            const std::uint32_t bits = le_u32(dists.data() + at);
            float dist;
            std::memcpy(&dist, &bits, 4);
            if (id < 1 || id > n_reference || !std::isfinite(dist) || dist < 0.0f)
                fail("Massive KNN row contains invalid values.");
            // The file runs along rows, R along columns: with count 2, row 0 and neighbour 2 go to
            // cell 0 + 2 * 2 = 4.
            const R_xlen_t cell = static_cast<R_xlen_t>(r + j * cc);
            // Fits an int, because id is at most n_reference, itself capped at 2^31 - 1.
            indices[cell] = static_cast<int>(id);
            distances[cell] = static_cast<double>(dist);
        }
    }
    return NamedList()
        .add("indices", indices)
        .add("distances", distances)
        .add_string("provider", "Vondrel")
        .add_string("backend_used", "vondrel_cpu_knn_rows_read")
        .add_string("method", "bounded_file_rows")
        .build();
}

}  // namespace vondrel
