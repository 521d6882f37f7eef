// Cleaning and reshaping of KNN results without searching again. Plain C++.
// indices / distances are column-major n x k arrays (R's layout), indices
// 1-based with kNaIndex for NA; they are never modified.
#pragma once

#include <cstdint>
#include <vector>

#include "interface/metric_transforms.h"

namespace vondrel {

// Each row by distance (NaN and NA last), then index (NA last).
void sort_knn_rows(const int* indices, const double* distances, int* out_indices,
                   double* out_distances, std::int64_t n, std::int64_t k);

// What strip_self_neighbors does with a result. self_column[r] is set only
// when materialize.
struct SelfStripPlan {
    bool has_self = false;
    int col_start = 0;
    int n_neighbors = 0;
    bool materialize = false;
    std::vector<std::int64_t> self_column;
};

// Validates every cell (NA index, distance not finite or negative) and finds
// each row's own entry.
SelfStripPlan plan_self_strip(const int* indices, const double* distances, std::int64_t n,
                              std::int64_t k);
// Writes the n x (k - 1) matrices without each row's self column.
void strip_self_columns(const int* indices, const double* distances, const SelfStripPlan& plan,
                        int* out_indices, double* out_distances, std::int64_t n, std::int64_t k);

// Column 0 = own row (r + 1, distance 0), then the input columns.
void prepend_self_columns(const int* indices, const double* distances, int* out_indices,
                          double* out_distances, std::int64_t n, std::int64_t k);

// Checks a neighbour list that indexes into a reference layout; k is the
// number of columns to keep.
void validate_projection_knn(const int* indices, const double* distances, std::int64_t n,
                             std::int64_t cols, int n_reference, int k);

// Centres and scales the columns of an n x p column-major matrix.
void standardize_columns(const double* x, double* out, double* center, double* scale,
                         std::int64_t n, std::int64_t p);

}  // namespace vondrel
