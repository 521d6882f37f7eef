// Euclidean distances of given row pairs of a data matrix, split over worker
// threads. Plain C++.
#pragma once

#include <cstdint>

#include "embedding/column_major.h"

namespace vondrel {

// Checks every pair (1-based rows a[i], b[i]) before any distance is
// computed, then fills out[0..n_pairs). Throws std::invalid_argument.
void sampled_pair_distances(const DoubleMatrix& data, const std::int32_t* a, const std::int32_t* b,
                            std::int64_t n_pairs, int workers, double* out);

// The thread count for n_pairs pairs: min(pairs, max(requested, 1)), capped.
int pair_distance_workers(int requested, std::int64_t n_pairs);

}  // namespace vondrel
