// The parallel body of the streaming batch search: scores every query row
// against one block of reference rows and offers the pairs to the query's
// heap. Plain C++; runs one OpenMP region of `threads` threads, each owning a
// contiguous range of query rows (OpenMP's static split), with no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "filebacked/bounded_neighbors.h"

namespace vondrel {

struct ReferenceBlock {
    const float* rows = nullptr;  // count x cols, row-major
    std::size_t count = 0;
    std::uint64_t first = 0;      // 0-based reference row of rows[0]
};

class ReferenceBlockScanner {
public:
    // queries: q x cols row-major; query_rows: their 0-based rows in the
    // query source (read only with exclude_self); block_rows: the most rows a
    // block holds. Buffers are allocated here, on the calling thread.
    ReferenceBlockScanner(const float* queries, std::size_t q, std::size_t cols, const std::uint64_t* query_rows,
                          std::size_t k, bool exclude_self, int threads, std::size_t block_rows);

    // heaps: one per query row, each reserved for k pairs.
    void scan_reference_block(const ReferenceBlock& block, std::vector<NeighborHeap>& heaps);

private:
    struct Scratch {
        std::vector<double> tiles;    // a chunk of the block, tile-transposed, widened
        std::vector<double> queries;  // a tile of query rows as doubles
    };
    void scan_range(Scratch& s, const ReferenceBlock& block, std::size_t q0, std::size_t q1,
                    std::vector<NeighborHeap>& heaps) const;

    const float* queries_;
    std::size_t q_, cols_;
    const std::uint64_t* query_rows_;
    std::size_t k_;
    bool exclude_self_;
    int threads_;
    std::size_t chunk_rows_, query_tile_;
    std::vector<Scratch> scratch_;
};

}  // namespace vondrel
