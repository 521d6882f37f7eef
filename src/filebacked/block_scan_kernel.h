// Distance kernels of the streaming batch search: squared Euclidean sums of
// up to kScanGroup query rows against one tile of kScanTileRows reference
// rows, one SIMD lane per (query, reference row) pair. Each lane converts
// the float values to double and adds (x - q)^2 to its own running sum in
// column order, the same operations as the scalar loop, so every path gives
// the same sum for every pair (built with -ffp-contract=off).
#pragma once

#include <cstdint>

#include "engines/exact_kernel.h"

namespace vondrel {
namespace scan {

constexpr int kScanTileRows = 16;
constexpr int kScanGroup = 4;
// Columns between two early-abandon tests.
constexpr int kAbandonColumns = 16;

struct ScanTile {
    const double* values;  // column c of tile row r at values[c * kScanTileRows + r]
    int rows;             // valid rows (the rest is padding)
};

struct ScanGroup {
    const double* rows[kScanGroup];  // query g, column c, at rows[g][c]
    double limits[kScanGroup];       // abandon a query's pairs above this (+Inf: never)
    int count;
};

// Writes sums[g * kScanTileRows + r] for the group's queries and returns the
// pairs whose sum is at most their query's limit (bit g * kScanTileRows + r;
// valid rows only). With abandon set (at least 32 columns), the sums are
// built in steps of kAbandonColumns and left partial as soon as every valid
// pair of the group exceeds its query's limit; a partial sum then already
// exceeds the limit.
using ScanKernel = std::uint64_t (*)(const ScanTile& tile, const ScanGroup& group, int cols, bool abandon,
                                     double* sums);

ScanKernel scan_kernel(exact::KernelPath path);

}  // namespace scan
}  // namespace vondrel
