// Cache blocking: each thread transposes a chunk of the block into 16-row
// tiles of doubles (about 256 KiB), then runs its query rows over the chunk a
// tile of queries at a time, four queries per kernel call.
#include "filebacked/reference_block_scan.h"

#include <algorithm>
#include <limits>

#include "filebacked/block_scan_kernel.h"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace vondrel {
namespace {

using scan::kScanGroup;
using scan::kScanTileRows;

constexpr std::size_t kChunkBytes = 256 * 1024;
constexpr std::size_t kQueryTileBytes = 256 * 1024;

}  // namespace

// The scanner keeps the queries and query_rows pointers without copying, so both arrays must
// outlive it. Scratch is sized once here and reused for each block.
ReferenceBlockScanner::ReferenceBlockScanner(const float* queries, std::size_t q, std::size_t cols,
                                             const std::uint64_t* query_rows, std::size_t k, bool exclude_self,
                                             int threads, std::size_t block_rows)
    : queries_(queries), q_(q), cols_(cols), query_rows_(query_rows), k_(k), exclude_self_(exclude_self),
      threads_(std::max(1, threads)) {
    // Per-thread scratch stays near kChunkBytes + kQueryTileBytes: one tile
    // and one query group at the least (wide rows), never more than a block.
    const std::size_t row_doubles = std::max<std::size_t>(1, cols);
    const std::size_t tile = static_cast<std::size_t>(kScanTileRows);
    const std::size_t block_tiles = (std::max<std::size_t>(1, block_rows) + tile - 1) / tile;
    // A chunk is a whole number of tiles because the transpose fills even a short last tile to
    // full width. With 128 columns a tile takes 8 * 128 * 16 = 16384 bytes, so 16 tiles or 256
    // rows fit; a block of 100 rows needs only 7 tiles, which cuts the chunk to 112 rows.
    chunk_rows_ = std::min(std::max<std::size_t>(1, kChunkBytes / (8 * row_doubles * tile)), block_tiles) * tile;
    // At 128 columns the budget gives 256 query rows, capped to 64; at 5000 columns it gives 6,
    // which the next line rounds down to 4. The lower bound of one group keeps that rounding from
    // reaching zero, which would stall the loop in scan_range.
    query_tile_ = std::max<std::size_t>(kScanGroup, std::min<std::size_t>(64, kQueryTileBytes / (8 * row_doubles)));
    query_tile_ = query_tile_ / kScanGroup * kScanGroup;
    scratch_.resize(static_cast<std::size_t>(threads_));
    for (Scratch& s : scratch_) {
        s.tiles.assign(chunk_rows_ * cols_, 0.0);
        s.queries.assign(query_tile_ * cols_, 0.0);
    }
}

// Each thread touches only the heaps of its own query range, so heaps needs q_ entries and must
// not be resized meanwhile.
void ReferenceBlockScanner::scan_reference_block(const ReferenceBlock& block, std::vector<NeighborHeap>& heaps) {
    if (q_ == 0 || block.count == 0) return;
#pragma omp parallel num_threads(threads_)
    {
        int t = 0, team = 1;
#ifdef _OPENMP
        t = omp_get_thread_num();
        // The team can be smaller than requested, so the split uses its real size; otherwise the
        // rows of absent threads would go unscanned.
        team = omp_get_num_threads();
#endif
        // OpenMP's static split: q / T rows each, the first q % T one more.
        const std::size_t tn = static_cast<std::size_t>(team), ti = static_cast<std::size_t>(t);
        const std::size_t base = q_ / tn, extra = q_ % tn;
        // Ten queries on four threads give base 2 and extra 2, hence the ranges [0,3), [3,6),
        // [6,8) and [8,10). With more threads than queries the last ranges are empty.
        const std::size_t q0 = ti * base + std::min(ti, extra);
        const std::size_t q1 = q0 + base + (ti < extra ? 1 : 0);
        if (q0 < q1) scan_range(scratch_[ti], block, q0, q1, heaps);
    }
}

void ReferenceBlockScanner::scan_range(Scratch& s, const ReferenceBlock& block, std::size_t q0, std::size_t q1,
                                       std::vector<NeighborHeap>& heaps) const {
    const scan::ScanKernel kernel = scan::scan_kernel(exact::active_kernel_path());
    const int cols = static_cast<int>(cols_);
    const bool abandon_allowed = cols >= 32;
    const double inf = std::numeric_limits<double>::infinity();
    // One slot per pair: query gi and tile row r share index gi * 16 + r with the candidate bits.
    alignas(64) double sums[kScanGroup * kScanTileRows];
    for (std::size_t c0 = 0; c0 < block.count; c0 += chunk_rows_) {
        const std::size_t chunk = std::min(chunk_rows_, block.count - c0);
        const std::size_t tiles = (chunk + kScanTileRows - 1) / kScanTileRows;
        // Tile-transpose the chunk; padding rows are zero.
        for (std::size_t tt = 0; tt < tiles; ++tt) {
            double* dst = s.tiles.data() + tt * kScanTileRows * cols_;
            const std::size_t rows = std::min<std::size_t>(kScanTileRows, chunk - tt * kScanTileRows);
            const float* src = block.rows + (c0 + tt * kScanTileRows) * cols_;
            for (std::size_t r = 0; r < rows; ++r)
                for (std::size_t c = 0; c < cols_; ++c) dst[c * kScanTileRows + r] = static_cast<double>(src[r * cols_ + c]);
            // The scratch is reused, so a short last tile would otherwise still hold rows of an
            // earlier chunk.
            for (std::size_t r = rows; r < static_cast<std::size_t>(kScanTileRows); ++r)
                for (std::size_t c = 0; c < cols_; ++c) dst[c * kScanTileRows + r] = 0.0;
        }
        for (std::size_t t0 = q0; t0 < q1; t0 += query_tile_) {
            const std::size_t t1 = std::min(q1, t0 + query_tile_);
            for (std::size_t i = t0; i < t1; ++i) {
                const float* src = queries_ + i * cols_;
                double* dst = s.queries.data() + (i - t0) * cols_;
                for (std::size_t c = 0; c < cols_; ++c) dst[c] = static_cast<double>(src[c]);
            }
            for (std::size_t g0 = t0; g0 < t1; g0 += kScanGroup) {
                scan::ScanGroup group;
                group.count = static_cast<int>(std::min<std::size_t>(kScanGroup, t1 - g0));
                for (int gi = 0; gi < group.count; ++gi)
                    group.rows[gi] = s.queries.data() + (g0 + static_cast<std::size_t>(gi) - t0) * cols_;
                for (std::size_t tt = 0; tt < tiles; ++tt) {
                    const std::size_t rows = std::min<std::size_t>(kScanTileRows, chunk - tt * kScanTileRows);
                    // Abandoning needs a full heap for all queries of the group; one still filling
                    // has an infinite limit, which rules nothing out.
                    bool abandon = abandon_allowed;
                    for (int gi = 0; gi < group.count; ++gi) {
                        const NeighborHeap& h = heaps[g0 + static_cast<std::size_t>(gi)];
                        const bool full = h.size() >= k_;
                        // Limits are read again for each tile, so they tighten as the heaps
                        // improve.
                        group.limits[gi] = full ? h.front().distance : inf;
                        abandon = abandon && full;
                    }
                    const scan::ScanTile tile{s.tiles.data() + tt * kScanTileRows * cols_, static_cast<int>(rows)};
                    // Only pairs at or below their query's limit can enter.
                    std::uint64_t candidates = kernel(tile, group, cols, abandon, sums);
                    const std::uint64_t first = block.first + c0 + tt * kScanTileRows;
                    while (candidates != 0) {
                        // Bits are taken lowest first; bit 37 means query 37 / 16 = 2 of the group
                        // and row 37 % 16 = 5 of the tile.
                        const int bit = __builtin_ctzll(candidates);
                        candidates &= candidates - 1;
                        const std::size_t i = g0 + static_cast<std::size_t>(bit / kScanTileRows);
                        const std::uint64_t row = first + static_cast<std::uint64_t>(bit % kScanTileRows);
                        if (exclude_self_ && row == query_rows_[i]) continue;
                        NeighborHeap& h = heaps[i];
                        const double sum = sums[bit];
                        // An earlier candidate of the same tile may have lowered the front since
                        // the limit was taken, so the test is repeated. Equal sums go on to the
                        // push, and the negated form drops a NaN once the heap is full.
                        if (h.size() >= k_ && !(sum <= h.front().distance)) continue;
                        push_bounded_neighbor(h, NeighborPair{sum, static_cast<std::uint32_t>(row + 1)}, k_);
                    }
                }
            }
        }
    }
}

}  // namespace vondrel
