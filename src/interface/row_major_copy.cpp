/*
 * Reorders column-major arrays row by row on one thread, floats in square tiles to limit long
 * strides through memory and doubles by whole columns; only the double version sizes its output.
 */
#include "interface/row_major_copy.h"

namespace vondrel {

void transpose_column_major_floats(const float* src, float* out, std::int64_t nrow,
                                   std::int64_t ncol) {
    for (std::int64_t r0 = 0; r0 < nrow; r0 += kCopyTile) {
        // Tiles at the edge are cut short: 70 rows give 0 to 32, 32 to 64 and 64 to 70.
        const std::int64_t r1 = r0 + kCopyTile < nrow ? r0 + kCopyTile : nrow;
        for (std::int64_t c0 = 0; c0 < ncol; c0 += kCopyTile) {
            const std::int64_t c1 = c0 + kCopyTile < ncol ? c0 + kCopyTile : ncol;
            for (std::int64_t j = c0; j < c1; ++j) {
                const float* col = src + j * nrow;
                for (std::int64_t i = r0; i < r1; ++i) out[i * ncol + j] = col[i];
            }
        }
    }
}

void copy_column_major_to_row_major_double(const double* src, std::vector<double>& out,
                                           std::int64_t nrow, std::int64_t ncol) {
    out.resize(static_cast<std::size_t>(nrow * ncol));
    for (std::int64_t j = 0; j < ncol; ++j) {
        const double* col = src + j * nrow;
        for (std::int64_t i = 0; i < nrow; ++i) out[static_cast<std::size_t>(i * ncol + j)] = col[i];
    }
}

}  // namespace vondrel
