// Arithmetic of the metric transforms and of the distance conversions that
// undo them. Plain C++; the R glue is metric_transform_routines.cpp.
// Matrices of KNN results are column-major n x k arrays (R's layout).
#pragma once

#include <climits>
#include <cstdint>
#include <vector>

#include "interface/matrix_views.h"

namespace vondrel {

// R's integer NA, the empty-slot marker of neighbour indices.
constexpr int kNaIndex = INT_MIN;

// Normalises every row of x (row-major output, nrow * ncol floats) and sets
// zero[i] for rows that normalised to zero.
void normalize_rows_to_float(const MatrixInputView& x, bool center, float* out,
                             std::vector<bool>& zero);
// The same into a column-major double matrix, without flags.
void normalize_rows_to_double(const MatrixInputView& x, bool center, double* out);

// Squared norm of every row, in double. Values that are not finite, also
// after narrowing to float, throw "maximum-inner-product transforms require
// finite values".
std::vector<double> mips_row_norms(const MatrixInputView& x);

// Row-major rows of x followed by one extra column: sqrt(max(radius2 -
// norm2[i], 0)) when norm2 is given, else 0. Float32 values keep their bits.
void write_mips_augmented_rows(const MatrixInputView& x, const std::vector<double>* norm2,
                               double radius2, float* out);

// Euclidean distances between augmented rows to best-minus-similarity
// distances; points_norm2 (length >= 1) is recycled over the rows.
void shifted_inner_product_distances(const double* distances, double* out, std::int64_t n,
                                     std::int64_t k, const double* points_norm2,
                                     std::int64_t norm_count, double radius2);

// Euclidean distances between unit rows to 1 - cosine, with the zero-row
// rules. Flags are R logicals: set only when TRUE (1).
void similarity_from_unit_euclidean(const int* indices, const double* distances, double* out,
                                    std::int64_t n, std::int64_t k, const int* data_zero,
                                    std::int64_t data_count, const int* points_zero);

// Refills, in place, the rows of zero queries: zero data rows at distance 0,
// then the other rows at 1, NA and +Inf when rows run out.
void restore_zero_query_rows(int* indices, double* distances, std::int64_t n, std::int64_t k,
                             const int* data_zero, std::int64_t data_count,
                             const int* points_zero, bool skip_self);

}  // namespace vondrel
