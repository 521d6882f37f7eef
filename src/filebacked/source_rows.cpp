// Block reads: one seek and one read for file sources; resident float32
// payloads are transposed in tiles of 64 rows so that each column is read
// contiguously.
#include "filebacked/source_rows.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "filebacked/float_range.h"

namespace vondrel {
namespace {

// Row count of one tile in the column-major copy below. It shapes only the order of the copy: a
// different value gives the same output.
constexpr std::uint64_t kTileRows = 64;

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// Expects out to be sized to count x ncol already, because it reads straight into the vector's
// storage and then checks the whole vector.
void read_file_rows(std::istream& in, const MatrixSource& s, std::uint64_t first_row, std::uint64_t count,
                    std::vector<float>& out) {
    // Rows are fixed-size records of ncol 4-byte floats after the header, and the source's own
    // first row shifts the block. With header_bytes 16, first 10, first_row 5 and ncol 3 the
    // offset is 16 + 15 * 3 * 4 = 196.
    const std::uint64_t offset = s.header_bytes + (s.first + first_row) * s.ncol * 4;
    const std::uint64_t bytes = count * s.ncol * 4;
    // A failed read on the same stream leaves its fail bit set, and seekg would then not move, so
    // the state is reset before each block.
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset), std::ios::beg);
    if (!in || !in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(bytes)) ||
        static_cast<std::uint64_t>(in.gcount()) != bytes)
        fail("Could not read file-backed rows");
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    // The file holds little-endian floats. The bits go through memcpy because reading a float
    // through an integer pointer breaks the aliasing rules.
    for (float& v : out) {
        std::uint32_t b;
        std::memcpy(&b, &v, 4);
        b = __builtin_bswap32(b);
        std::memcpy(&v, &b, 4);
    }
#endif
    // This has to follow the byte swap, since finiteness can only be judged on values in host
    // order.
    if (!all_finite_floats(out.data(), out.size())) fail("File-backed KNN input contains nonfinite values");
}

void read_float32_rows(const MatrixSource& s, std::uint64_t first_row, std::uint64_t count, std::vector<float>& out) {
    const std::uint64_t base = s.first + first_row;
    const std::uint64_t cols = s.ncol;
    if (s.float32_row_major) {
        const float* src = s.float32_data + base * cols;
        if (!all_finite_floats(src, count * cols)) fail("Resident KNN input contains nonfinite float32 values");
        std::memcpy(out.data(), src, count * cols * sizeof(float));
        return;
    }
    // A block of 150 rows is copied as tiles starting at 0, 64 and 128, the last one holding 22
    // rows.
    for (std::uint64_t t0 = 0; t0 < count; t0 += kTileRows) {
        const std::uint64_t rows = std::min(kTileRows, count - t0);
        for (std::uint64_t j = 0; j < cols; ++j) {
            // The column stride is resident_rows, the stored row count, not the number of visible
            // rows or the block size.
            const float* col = s.float32_data + j * s.resident_rows + base + t0;
            float* dst = out.data() + t0 * cols + j;
            for (std::uint64_t i = 0; i < rows; ++i) {
                const float v = col[i];
                if (!is_finite_float(v)) fail("Resident KNN input contains nonfinite float32 values");
                dst[i * cols] = v;
            }
        }
    }
}

void read_double_rows(const MatrixSource& s, std::uint64_t first_row, std::uint64_t count, std::vector<float>& out) {
    const double* m = s.resident_matrix.begin();
    const std::uint64_t stride = static_cast<std::uint64_t>(s.resident_matrix_rows);
    const std::uint64_t base = s.first + first_row;
    const std::uint64_t cols = s.ncol;
    for (std::uint64_t i = 0; i < count; ++i) {
        float* dst = out.data() + i * cols;
        for (std::uint64_t j = 0; j < cols; ++j) {
            const double v = m[base + i + j * stride];
            // The test comes before the cast because converting a double outside float's range is
            // undefined in C++.
            if (!fits_float(v)) fail("Resident KNN input contains nonfinite float32 values");
            dst[j] = static_cast<float>(v);
        }
    }
}

}  // namespace

void read_source_rows(std::istream& in, const MatrixSource& source, std::uint64_t first_row,
                      std::uint64_t row_count, std::vector<float>& out) {
    // The readers write through out.data() and never resize, so the size is fixed here. Zero rows
    // leave out empty and the stream untouched.
    out.resize(row_count * source.ncol);
    if (row_count == 0) return;
    if (!source.resident) read_file_rows(in, source, first_row, row_count, out);
    else if (source.float32_data != nullptr) read_float32_rows(source, first_row, row_count, out);
    else read_double_rows(source, first_row, row_count, out);
}

}  // namespace vondrel
