// Block kernels of the exact search: distance accumulations for a few queries
// against one block of kBlockRows reference rows at once, one SIMD lane per
// (query, reference row) pair. Every lane sums its own pair over the columns
// in ascending order with the same operations as the scalar loop, so all
// paths give bit-identical sums. Files of this engine are built with
// -ffp-contract=off: no fused multiply-add.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vondrel {
namespace exact {

// Reference rows per block: two AVX-512 or four AVX2 double vectors.
constexpr int kBlockRows = 16;
// Most queries one kernel call takes.
constexpr int kMaxGroup = 4;
constexpr int kMaxIntGroup = 8;

enum class KernelPath : int { scalar = 0, avx2 = 1, avx512 = 2 };

enum class Accumulation : int {
    squared_difference = 0,  // sum (x - q)^2
    dot = 1,                 // sum x * q
    centered_dot = 2,        // sum (x - mean_x) * (q - mean_q)
};

// One block of reference rows: row r of the block, column c, is at
// base[c * col_stride + r] (col_stride = kBlockRows for packed blocks, the
// row count for an R matrix read in place).
struct DoubleBlock {
    const double* base;
    std::ptrdiff_t col_stride;
    const double* means;  // kBlockRows row means (centered_dot only)
};

// A group of queries: query g, column c, at rows[g][c * col_stride].
struct DoubleGroup {
    const double* rows[kMaxGroup];
    std::ptrdiff_t col_stride;
    double means[kMaxGroup];
    int count;
};

// out[g * kBlockRows + r] = accumulation of query g against block row r.
using DoubleKernel = void (*)(Accumulation, const DoubleBlock&, const DoubleGroup&, int cols,
                              double* out);

// Integer path: values that are small integers, stored as int16 column pairs
// packed into one int32 (column 2t in the low half, 2t + 1 in the high half).
// Products and sums are exact, so the dot products equal the double sums.
struct IntBlock {
    const std::int32_t* base;  // pair t of block row r at base[t * pair_stride + r]
    std::ptrdiff_t pair_stride;
};
struct IntGroup {
    const std::int32_t* rows[kMaxIntGroup];  // pair t of query g at rows[g][t * pair_stride]
    std::ptrdiff_t pair_stride;
    int count;
};
using IntKernel = void (*)(const IntBlock&, const IntGroup&, int pairs, std::int32_t* out);

// Largest path this processor runs.
KernelPath best_kernel_path();
// The path in use: the best one unless a narrower one was forced.
KernelPath active_kernel_path();
// Forces a path for diagnostics and tests (-1 restores the automatic choice);
// a path the processor lacks falls back to the best available one.
void force_kernel_path(int path);
// The forced path (-1 when none); the single-precision keys follow it too.
int forced_kernel_path();

DoubleKernel double_kernel(KernelPath path);
// Null for the scalar path: the scalar reference always runs the double sums.
IntKernel int_kernel(KernelPath path);

}  // namespace exact
}  // namespace vondrel
