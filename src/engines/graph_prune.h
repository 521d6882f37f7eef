// Prunes a seed graph (column-major n x L, 1-based rows) into a graph of
// fixed out-degree D. Seeds are examined in column order (the order of
// preference, never re-sorted); when the work budget allows, an occlusion
// test (Vamana robust prune with factor alpha, or the NSG MRNG rule) decides
// which seeds come first. Every row is then filled to D distinct rows with
// its remaining seeds and the lowest other row numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engines/float_keys.h"

namespace vondrel {

struct PruneSettings {
    std::size_t degree = 1;         // D
    std::size_t protected_top = 0;  // P, seeds kept without a test
    float alpha = 1.2f;             // rounded to single precision
    bool exact = false;             // the occlusion test runs
    bool vamana = true;
    int metric = 0;                 // 0 euclidean, 3 inner product
};

struct PruneCounts {
    int fallback_rows = 0;
    int pruned_rows = 0;
};

// The first two checks, in order.
void check_prune_shape(std::size_t seed_rows, std::size_t data_rows, std::size_t seed_columns);

PruneSettings clamp_prune_settings(std::size_t n, std::size_t seed_columns, std::size_t d, int max_degree, double alpha,
                                   int protected_top, double exact_budget, bool use_vamana, int metric);

// Key between 0-based rows a and b; smaller is nearer, no square root.
inline float prune_distance(const float* data, std::size_t a, std::size_t b, std::size_t d, int metric) {
    return row_key(data, d, a, b, metric);
}

// data: row-major n x d floats (read only when the test runs); out:
// column-major n x D.
PruneCounts graph_prune(const float* data, std::size_t n, std::size_t d, const std::int32_t* seeds, std::size_t L,
                        const PruneSettings& s, std::int32_t* out);

}  // namespace vondrel
