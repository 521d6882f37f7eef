// The short sorted neighbour list of NN-descent and the IVF self-search: at
// most `capacity` (key, row) entries in pair order, no row twice, never the
// owner row. A full list admits an entry only when it ranks before the last
// one, which it then overwrites; the entry walks forward while it ranks
// before its predecessor. Comparisons are plain float comparisons, so a NaN
// key is never admitted to a full list and stops the walk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engines/float_keys.h"
#include "engines/neighbor_heap.h"

namespace vondrel {

using CandidateEntry = Neighbor<float>;

inline bool strictly_before(float key, std::int32_t row, const CandidateEntry& other) {
    return key < other.distance || (key == other.distance && row < other.row);
}

// Steps of an offer once the key is known and the row is known to be new.
inline void offer_keyed_candidate(std::vector<CandidateEntry>& list, std::size_t capacity, float key,
                                  std::int32_t row) {
    std::size_t pos;
    if (list.size() >= capacity) {
        if (capacity == 0 || !strictly_before(key, row, list.back())) return;
        pos = list.size() - 1;
    } else {
        list.push_back(CandidateEntry{key, row});
        pos = list.size() - 1;
    }
    while (pos > 0 && strictly_before(key, row, list[pos - 1])) {
        list[pos] = list[pos - 1];
        --pos;
    }
    list[pos] = CandidateEntry{key, row};
}

inline bool list_holds(const std::vector<CandidateEntry>& list, std::int32_t row) {
    for (const CandidateEntry& e : list)
        if (e.row == row) return true;
    return false;
}

// Offers row `candidate` to the list of row `node`; a self or negative row,
// or one already listed, is ignored. The key is computed before the fullness
// test, so every offer that gets that far costs one key.
inline void nndescent_insert_candidate(const float* data, std::int32_t node, std::int32_t candidate,
                                       std::size_t ncol, std::size_t capacity,
                                       std::vector<CandidateEntry>& list, int metric) {
    if (candidate == node || candidate < 0 || list_holds(list, candidate)) return;
    const float key = row_key(data, ncol, static_cast<std::size_t>(node), static_cast<std::size_t>(candidate), metric);
    offer_keyed_candidate(list, capacity, key, candidate);
}

}  // namespace vondrel
