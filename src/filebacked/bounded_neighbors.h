// The bounded (distance, row) heap of the file-backed searches: a max-heap
// of at most k pairs ranked by distance, then by row, whose front is the
// current worst neighbour.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vondrel {

struct NeighborPair {
    double distance;     // squared distance
    std::uint32_t row;   // 1-based row number
};

// a ranks before b: smaller distance, ties to the smaller row.
inline bool pair_ranks_before(const NeighborPair& a, const NeighborPair& b) {
    return a.distance < b.distance || (a.distance == b.distance && a.row < b.row);
}

struct PairRanksBefore {
    bool operator()(const NeighborPair& a, const NeighborPair& b) const { return pair_ranks_before(a, b); }
};

using NeighborHeap = std::vector<NeighborPair>;

// Pushes the pair while the heap holds fewer than k; otherwise replaces the
// worst only when the pair ranks before it (an equal pair, a larger one or a
// distance unordered with the worst's leaves the heap unchanged).
inline void push_bounded_neighbor(NeighborHeap& heap, NeighborPair pair, std::size_t k) {
    if (heap.size() < k) {
        heap.push_back(pair);
        std::push_heap(heap.begin(), heap.end(), PairRanksBefore());
        return;
    }
    if (k == 0 || !pair_ranks_before(pair, heap.front())) return;
    std::pop_heap(heap.begin(), heap.end(), PairRanksBefore());
    heap.back() = pair;
    std::push_heap(heap.begin(), heap.end(), PairRanksBefore());
}

// Empties the heap into best-first order.
inline NeighborHeap drain_bounded_neighbors(NeighborHeap& heap) {
    std::sort_heap(heap.begin(), heap.end(), PairRanksBefore());
    NeighborHeap out;
    out.swap(heap);
    return out;
}

}  // namespace vondrel
