// Kernel projection of new points into a layout: each query row becomes an
// exponentially weighted mean of its reference neighbours' layout rows, the
// weights from single-precision distance offsets over a median bandwidth.
// Landmark interpolation applies the same rule to neighbours among landmarks.
// Plain C++; failures throw std::invalid_argument with the caller's messages.
#pragma once

#include <cstdint>
#include <vector>

#include "embedding/column_major.h"

namespace vondrel {

// Exact-match tolerance, bandwidth and spread floor: 2^-26.
constexpr double kProjectionEpsilon = 1.4901161193847656e-8;

// Median of the values (partial selection; reorders them); NaN when empty.
double median_of_floats(std::vector<float>& values);

// Scratch lists of one query row, reused across rows.
struct KernelScratch {
    std::vector<float> distances, offsets, weights, above;
};

// The kernel rule for query row q of the neighbour matrices (indices already
// checked, 1-based); writes layout columns to out[q + c * out_rows].
void kernel_projection_row(const DoubleMatrix& layout, const IndexMatrix& indices, const DoubleMatrix& distances,
                           std::int64_t q, KernelScratch& scratch, double* out, std::int64_t out_rows);

// Checks every neighbour entry row by row, index before distance.
void check_projection_neighbors(const IndexMatrix& indices, const DoubleMatrix& distances, std::int64_t ref_rows);

// Shape checks of the kernel projection, in its order.
void validate_kernel_projection(const DoubleMatrix& layout, const IndexMatrix& indices, const DoubleMatrix& distances);

// Fills out (indices.rows x layout.cols, column-major); validates first.
void project_embedding_knn(const DoubleMatrix& layout, const IndexMatrix& indices, const DoubleMatrix& distances,
                           double* out);

// Checks of the landmark interpolation, in its order.
void validate_landmark_interpolation(const DoubleMatrix& landmark_layout, const std::int32_t* landmark_indices,
                                     std::int64_t n_landmark_indices, const IndexMatrix& indices,
                                     const DoubleMatrix& distances, std::int64_t n);

// Fills out (n x landmark_layout.cols): every point from its landmark
// neighbours, then each landmark at its own layout row. Validates first.
void interpolate_landmark_layout(const DoubleMatrix& landmark_layout, const std::int32_t* landmark_indices,
                                 std::int64_t n_landmark_indices, const IndexMatrix& indices,
                                 const DoubleMatrix& distances, std::int64_t n, double* out);

}  // namespace vondrel
