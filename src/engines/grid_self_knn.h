// Exact self-KNN of 2-D and 3-D points on a uniform grid: each row searches
// outward from its own cell, ring by ring (shell by shell in 3-D), until no
// unvisited cell can hold a row closer than its current k-th neighbour.
// Plain C++.
#pragma once

#include <cstdint>

namespace vondrel {

template <typename T>
struct GridSelfKnnRequest {
    const T* columns[3] = {nullptr, nullptr, nullptr};  // coordinate columns, n values each
    std::int64_t n = 0;
    int dims = 2;  // 2 or 3
    int k = 1;
    bool include_self = false;
    int bins_per_dim = 1;
    int workers = 1;
};

// Number of cells bins^dims when the cell table (that many + 1 entries of
// 32-bit cell numbers) can hold it, else -1.
std::int64_t grid_cell_count(int bins_per_dim, int dims);

// Fills n x k column-major results (Euclidean distances, rows by (distance,
// row)); slots without a neighbour keep index 0 and distance 0. NaN and
// infinite distances are never admitted, so a row with a non-finite
// coordinate gets no neighbour and others never get it as one.
template <typename T>
void grid_self_knn(const GridSelfKnnRequest<T>& request, std::int32_t* indices, double* distances);

}  // namespace vondrel
