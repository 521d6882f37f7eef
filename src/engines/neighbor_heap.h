// Neighbour pair and bounded top-k heap shared by the native engines.
// Pairs rank by distance, then by row; a NaN distance ranks before no pair
// (it sorts after every number) and never enters a full heap.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace vondrel {

template <typename D>
struct Neighbor {
    D distance;
    std::int32_t row;
};

// True when a ranks before b: smaller distance, ties to the smaller row,
// NaN after every number (NaN pairs tie by row among themselves).
template <typename D>
inline bool ranks_before(const Neighbor<D>& a, const Neighbor<D>& b) {
    const bool a_nan = std::isnan(a.distance), b_nan = std::isnan(b.distance);
    if (a_nan || b_nan) {
        if (a_nan != b_nan) return b_nan;
        return a.row < b.row;
    }
    if (a.distance != b.distance) return a.distance < b.distance;
    return a.row < b.row;
}

template <typename D>
struct RanksBefore {
    bool operator()(const Neighbor<D>& a, const Neighbor<D>& b) const { return ranks_before(a, b); }
};

// Max-heap of at most k pairs; the top is the current worst.
template <typename D>
class BoundedHeap {
public:
    explicit BoundedHeap(std::size_t k = 0) : k_(k) { items_.reserve(k); }

    void reset(std::size_t k) {
        k_ = k;
        items_.clear();
        items_.reserve(k);
    }
    std::size_t size() const { return items_.size(); }
    std::size_t capacity() const { return k_; }
    bool full() const { return items_.size() >= k_; }
    const Neighbor<D>& worst() const { return items_.front(); }

    // Admits the pair when the heap has room or the pair ranks before the worst.
    bool push(D distance, std::int32_t row) {
        const Neighbor<D> cand{distance, row};
        if (items_.size() < k_) {
            items_.push_back(cand);
            std::push_heap(items_.begin(), items_.end(), RanksBefore<D>());
            return true;
        }
        if (k_ == 0 || std::isnan(distance) || !ranks_before(cand, items_.front())) return false;
        std::pop_heap(items_.begin(), items_.end(), RanksBefore<D>());
        items_.back() = cand;
        std::push_heap(items_.begin(), items_.end(), RanksBefore<D>());
        return true;
    }

    // Empties the heap into best-first order.
    std::vector<Neighbor<D>> take_sorted() {
        std::sort_heap(items_.begin(), items_.end(), RanksBefore<D>());
        std::vector<Neighbor<D>> out;
        out.swap(items_);
        items_.reserve(k_);
        return out;
    }
    const std::vector<Neighbor<D>>& items() const { return items_; }

private:
    std::size_t k_;
    std::vector<Neighbor<D>> items_;
};

}  // namespace vondrel
