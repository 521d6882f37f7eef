// 2-d tree over the rows of a two-column layout, built in place on one index
// permutation by median selection: the node of a range [lo, hi) is the point
// at its middle position, the left subtree [lo, mid), the right [mid + 1, hi),
// axes alternating from x at the root. Answers the k-th nearest other point
// of any row exactly. Plain C++; single-threaded.
#pragma once

#include <cstdint>
#include <vector>

#include "engines/neighbor_heap.h"

namespace vondrel {

class LayoutKdTree {
public:
    // x and y hold n finite coordinates each; they must outlive the tree.
    LayoutKdTree(const double* x, const double* y, std::int32_t n);

    // Squared distance from row q to its k-th nearest other row (points at the
    // same coordinates count); +Inf when the layout has fewer than k others.
    double kth_squared_distance(std::int32_t q, int k);

    // The row at a position of the tree order; querying rows in this order
    // keeps successive searches on nearby nodes.
    std::int32_t row_at(std::int32_t position) const { return perm_[static_cast<std::size_t>(position)]; }

private:
    void build(std::int32_t lo, std::int32_t hi, int axis);
    void search(std::int32_t lo, std::int32_t hi, int axis);

    std::int32_t n_;
    std::vector<std::int32_t> perm_;
    std::vector<double> px_, py_;  // coordinates in permutation order
    const double* x_;
    const double* y_;
    // Per-query state.
    std::int32_t q_ = 0;
    double qx_ = 0, qy_ = 0;
    BoundedHeap<double> heap_;
};

}  // namespace vondrel
