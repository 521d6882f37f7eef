/*
 * Finds k-th nearest distances in the plane with a balanced tree that stores no child links. build
 * and search derive the same middle position and axis from a range, so the two must change
 * together. A query resets the shared heap and the query fields, then search fills them, so one
 * tree cannot serve concurrent queries.
 */
#include "embedding/layout_kd_tree.h"

#include <algorithm>
#include <limits>
#include <numeric>

namespace vondrel {

LayoutKdTree::LayoutKdTree(const double* x, const double* y, std::int32_t n)
    : n_(n), perm_(static_cast<std::size_t>(n)), x_(x), y_(y) {
    std::iota(perm_.begin(), perm_.end(), 0);
    build(0, n_, 0);
    // Searches read coordinates in tree order, which keeps them cache-local.
    px_.resize(perm_.size());
    py_.resize(perm_.size());
    for (std::size_t i = 0; i < perm_.size(); ++i) {
        px_[i] = x_[perm_[i]];
        py_[i] = y_[perm_[i]];
    }
}

void LayoutKdTree::build(std::int32_t lo, std::int32_t hi, int axis) {
    while (lo < hi) {
        const std::int32_t mid = lo + (hi - lo) / 2;
        const double* c = axis == 0 ? x_ : y_;
        // Axis order: the coordinate, then the row number.
        std::nth_element(perm_.begin() + lo, perm_.begin() + mid, perm_.begin() + hi,
                         [c](std::int32_t a, std::int32_t b) { return c[a] < c[b] || (c[a] == c[b] && a < b); });
        // Recursion takes the left half and the loop takes the right, so stack depth grows with
        // the logarithm of n.
        build(lo, mid, 1 - axis);
        lo = mid + 1;
        axis = 1 - axis;
    }
}

void LayoutKdTree::search(std::int32_t lo, std::int32_t hi, int axis) {
    while (lo < hi) {
        const std::int32_t mid = lo + (hi - lo) / 2;
        const double px = px_[static_cast<std::size_t>(mid)], py = py_[static_cast<std::size_t>(mid)];
        if (perm_[static_cast<std::size_t>(mid)] != q_) {
            const double dx = qx_ - px, dy = qy_ - py;
            const double s = dx * dx + dy * dy;
            // Until k points are held, everything is accepted. Afterwards an equal distance is
            // skipped, as it cannot change the k-th value.
            if (!heap_.full() || s < heap_.worst().distance) heap_.push(s, perm_[static_cast<std::size_t>(mid)]);
        }
        const double delta = axis == 0 ? qx_ - px : qy_ - py;
        const int next = 1 - axis;
        std::int32_t far_lo, far_hi;
        if (delta < 0) {
            search(lo, mid, next);
            far_lo = mid + 1;
            far_hi = hi;
        } else {
            search(mid + 1, hi, next);
            far_lo = lo;
            far_hi = mid;
        }
        // Points on the far side lie at least |delta| away, so once the heap is full and delta
        // squared exceeds its worst entry, none can improve it.
        if (heap_.full() && delta * delta > heap_.worst().distance) return;
        lo = far_lo;
        hi = far_hi;
        axis = next;
    }
}

double LayoutKdTree::kth_squared_distance(std::int32_t q, int k) {
    heap_.reset(static_cast<std::size_t>(k));
    q_ = q;
    qx_ = x_[q];
    qy_ = y_[q];
    search(0, n_, 0);
    if (!heap_.full()) return std::numeric_limits<double>::infinity();
    return heap_.worst().distance;
}

}  // namespace vondrel
