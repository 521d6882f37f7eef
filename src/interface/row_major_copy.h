// Column-major to row-major copies shared by the readers, the engines and the
// FAISS backend. Plain C++; the float copy may run an OpenMP region.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace vondrel {

// Largest value count a matrix argument may have (R's vector limit).
constexpr std::int64_t kMaxMatrixValues = std::int64_t(1) << 52;
// Below this many values the float copy stays on one thread.
constexpr std::int64_t kFloatCopyParallelMinValues = 65536;
// Side of the square tiles that keep reads contiguous and writes local.
constexpr std::int64_t kCopyTile = 32;

inline const char* matrix_limit_message() { return "matrix dimensions exceed R vector limits"; }

// Number of OpenMP threads the float copy runs on.
inline int float_copy_thread_count(std::int64_t total, int n_threads) {
    return (total < kFloatCopyParallelMinValues || n_threads < 2) ? 1 : n_threads;
}

// Copies the column-major nrow x ncol array src into out (resized, zeroed)
// row by row, narrowing to float. With check_finite, a value that is not
// finite or whose magnitude exceeds FLT_MAX is left 0 and the result is false
// (doubles just above FLT_MAX would otherwise round down to it).
// Tiles of 32 rows are split over the threads in contiguous runs.
template <typename T>
bool copy_column_major_to_row_major_float(const T* src, std::vector<float>& out,
                                          std::int64_t nrow, std::int64_t ncol,
                                          bool check_finite, int n_threads) {
    if (nrow < 0 || ncol < 0 || (ncol > 0 && nrow > kMaxMatrixValues / ncol)) {
        throw std::length_error(matrix_limit_message());
    }
    const std::int64_t total = nrow * ncol;
    out.assign(static_cast<std::size_t>(total), 0.0f);
    float* dst = out.data();
    const int threads = float_copy_thread_count(total, n_threads);
    const std::int64_t row_tiles = (nrow + kCopyTile - 1) / kCopyTile;
    int all_finite = 1;
#pragma omp parallel num_threads(threads)
    {
        int local_finite = 1;
#pragma omp for schedule(static)
        for (std::int64_t rt = 0; rt < row_tiles; ++rt) {
            const std::int64_t r0 = rt * kCopyTile;
            const std::int64_t r1 = r0 + kCopyTile < nrow ? r0 + kCopyTile : nrow;
            for (std::int64_t c0 = 0; c0 < ncol; c0 += kCopyTile) {
                const std::int64_t c1 = c0 + kCopyTile < ncol ? c0 + kCopyTile : ncol;
                for (std::int64_t j = c0; j < c1; ++j) {
                    const T* col = src + j * nrow;
                    for (std::int64_t i = r0; i < r1; ++i) {
                        const double v = static_cast<double>(col[i]);
                        if (check_finite && !(std::fabs(v) <= static_cast<double>(FLT_MAX))) {
                            local_finite = 0;
                            continue;
                        }
                        dst[i * ncol + j] = static_cast<float>(v);
                    }
                }
            }
        }
#pragma omp atomic
        all_finite &= local_finite;
    }
    return all_finite != 0;
}

// The same tiled walk over a column-major float payload, one thread, no test;
// out must hold nrow * ncol values.
void transpose_column_major_floats(const float* src, float* out, std::int64_t nrow,
                                   std::int64_t ncol);

// out[i * ncol + j] = src[i + j * nrow], column by column; one thread.
void copy_column_major_to_row_major_double(const double* src, std::vector<double>& out,
                                           std::int64_t nrow, std::int64_t ncol);

}  // namespace vondrel
