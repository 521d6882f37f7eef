/*
 * Scores rows by the squared distance to their nearest centre, keeps the largest scores in a
 * bounded heap and returns the kept row numbers farthest first. Evenly spaced candidates, read one
 * at a time, or the whole source, read in chunks, feed the same heap through the read hook. The
 * heap is touched on the calling thread in ascending row order; the workers share only the
 * distance computation of a chunk.
 */
#include "filebacked/posting_audit.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vondrel {
namespace posting {

namespace {

using u64 = std::uint64_t;

struct DistantRow {
    double distance;
    std::int32_t row;  // 1-based
};

// a is greater than b: larger distance, ties to the larger row.
inline bool greater_pair(const DistantRow& a, const DistantRow& b) {
    return a.distance > b.distance || (a.distance == b.distance && a.row > b.row);
}

// Passing "greater" as the heap order makes the standard heap functions hold the smallest kept
// pair at the front, ready for eviction, and makes the final sort descending.
struct GreaterFirst {
    bool operator()(const DistantRow& a, const DistantRow& b) const { return greater_pair(a, b); }
};

// The min-heap of the `sample` largest pairs seen (front: the smallest).
void push_distant_row(std::vector<DistantRow>& heap, u64 capacity, u64 row, double distance) {
    // A NaN would break the ordering that the heap and the sort depend on, so it is refused before
    // any comparison.
    if (!std::isfinite(distance)) throw std::runtime_error("Posting audit input has non-finite center distance.");
    const DistantRow pair{distance, static_cast<std::int32_t>(row + 1)};
    if (heap.size() < capacity) {
        heap.push_back(pair);
        std::push_heap(heap.begin(), heap.end(), GreaterFirst());
        return;
    }
    // With capacity 2 and kept distances 9 and 4, a new 5 replaces the 4 and a 3 is dropped;
    // another 4 enters only with a larger row number.
    if (!greater_pair(pair, heap.front())) return;
    std::pop_heap(heap.begin(), heap.end(), GreaterFirst());
    heap.back() = pair;
    std::push_heap(heap.begin(), heap.end(), GreaterFirst());
}

}  // namespace

void synthetic_rows(u64 start, u64 count, u64 cols, std::vector<float>& out) {
    out.resize(static_cast<std::size_t>(count * cols));
    const float step = 0.01f, period = 10007.0f;
    for (u64 i = 0; i < count; ++i) {
        // The remainder is taken in integers, so the value converted to float is exact however
        // large the row number is.
        const float base = static_cast<float>((start + i) % 10007u) / period;
        float* row = out.data() + i * cols;
        for (u64 j = 0; j < cols; ++j) {
            const float a = static_cast<float>(j) * step;
            row[j] = a + base;
        }
    }
}

// Three candidates over 10 rows give 10/6, 30/6 and 50/6, which truncate to rows 1, 5 and 8.
u64 audit_candidate_row(u64 i, u64 candidates, u64 rows) { return (2 * i + 1) * rows / (2 * candidates); }

std::vector<std::int32_t> posting_distant_rows(const AuditRequest& rq, const AuditHooks& hooks) {
    const u64 N = rq.rows;
    std::vector<DistantRow> heap;
    heap.reserve(static_cast<std::size_t>(rq.sample));
    std::vector<float> rows;
    if (rq.candidate_rows > 0) {
        const u64 M = rq.candidate_rows;
        std::uint32_t label = 0;
        for (u64 i = 0; i < M; ++i) {
            const u64 r = audit_candidate_row(i, M, N);
            hooks.read_rows(r, 1, rows);
            double best = 0;
            rq.centers->nearest(rows.data(), 1, &label, &best);
            push_distant_row(heap, rq.sample, r, best);
            if (i % 256 == 0 && hooks.poll_interrupt) hooks.poll_interrupt();
        }
    } else {
        std::vector<double> best;
        for (u64 done = 0; done < N; done += rq.chunk_rows) {
            const u64 n = std::min(rq.chunk_rows, N - done);
            hooks.read_rows(done, n, rows);
            best.resize(static_cast<std::size_t>(n));
            nearest_center_distances(*rq.centers, rows.data(), static_cast<std::size_t>(n), best.data(), rq.workers);
            for (u64 i = 0; i < n; ++i) push_distant_row(heap, rq.sample, done + i, best[i]);
            if (hooks.poll_interrupt) hooks.poll_interrupt();
        }
    }
    std::sort(heap.begin(), heap.end(), GreaterFirst());
    std::vector<std::int32_t> out(heap.size());
    for (std::size_t i = 0; i < heap.size(); ++i) out[i] = heap[i].row;
    return out;
}

}  // namespace posting
}  // namespace vondrel
