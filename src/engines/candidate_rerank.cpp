/*
 * Scores the candidate rows listed for each query and keeps the k best, or computes plain dot
 * products for listed pairs. Both functions split the queries into blocks through run_row_blocks,
 * and each query writes only its own output row, so workers share the result arrays without locks.
 * In the re-rank, a candidate passes the range, self and repeat tests before its key reaches the
 * worker's heap; the sorted heap then fills the row, with padding after the last hit.
 */
#include "engines/candidate_rerank.h"

#include <limits>
#include <vector>

#include "engines/exact_metric.h"
#include "engines/neighbor_heap.h"
#include "engines/worker_runner.h"

namespace vondrel {

template <typename T>
void candidate_rerank(const CandidateRerankRequest<T>& r, std::int32_t* indices, double* distances,
                      std::int32_t missing_index) {
    if (r.nq == 0) return;
    const int workers = std::max(1, r.workers);
    // Per-worker scratch, made here so that workers allocate nothing: a heap
    // and a stamp array that marks rows already scored for the current query
    // (cleared only when the counter wraps).
    std::vector<BoundedHeap<double>> heaps;
    heaps.reserve(static_cast<std::size_t>(workers));
    for (int w = 0; w < workers; ++w) heaps.emplace_back(static_cast<std::size_t>(r.k));
    // Costs workers * n integers, so memory grows with the reference size and not with the number
    // of candidates.
    std::vector<std::vector<std::int32_t>> stamps(static_cast<std::size_t>(workers),
                                                  std::vector<std::int32_t>(static_cast<std::size_t>(r.n), 0));
    run_row_blocks(static_cast<std::size_t>(r.nq), workers, [&](int w, std::size_t begin, std::size_t end) {
        BoundedHeap<double>& heap = heaps[static_cast<std::size_t>(w)];
        std::vector<std::int32_t>& stamp = stamps[static_cast<std::size_t>(w)];
        std::int32_t counter = 0;
        for (std::size_t qi = begin; qi < end; ++qi) {
            const auto i = static_cast<std::int64_t>(qi);
            // 0 means never stamped, so counting restarts at 1. Without the clearing, old stamps
            // could equal a reused counter and hide unscored rows.
            if (++counter == std::numeric_limits<std::int32_t>::max()) {
                std::fill(stamp.begin(), stamp.end(), 0);
                counter = 1;
            }
            heap.reset(static_cast<std::size_t>(r.k));
            const T* q = r.points + i * r.cols;
            for (int c = 0; c < r.m; ++c) {
                // Column-major offset: with nq = 100, query 2 and column 3 read entry 302.
                const std::int32_t id = r.candidates[i + static_cast<std::int64_t>(c) * r.nq];
                if (id < 1 || id > r.n) continue;
                const std::int64_t row = id - 1;
                // Compares positions, not values, so it drops the query itself only when points
                // and data hold the same rows in the same order.
                if (r.exclude_self && row == i) continue;
                if (stamp[static_cast<std::size_t>(row)] == counter) continue;
                stamp[static_cast<std::size_t>(row)] = counter;
                // The heap works on raw keys and 0-based rows; the conversion to reported
                // distances waits until the k winners are known.
                heap.push(pair_key(r.metric, r.data + row * r.cols, q, r.cols), static_cast<std::int32_t>(row));
            }
            const std::vector<Neighbor<double>> best = heap.take_sorted();
            // The first sorted key goes into the conversion of every slot of this query; 0.0 is a
            // placeholder, since an empty result converts nothing.
            const double best_key = best.empty() ? 0.0 : best[0].distance;
            for (int c = 0; c < r.k; ++c) {
                const std::int64_t at = i + static_cast<std::int64_t>(c) * r.nq;
                if (c < static_cast<int>(best.size())) {
                    indices[at] = best[static_cast<std::size_t>(c)].row + 1;
                    distances[at] = reported_distance(r.metric, best[static_cast<std::size_t>(c)].distance, best_key, r.squared);
                } else {
                    indices[at] = missing_index;
                    distances[at] = std::numeric_limits<double>::infinity();
                }
            }
        }
    });
}

// The template body lives in this source file, so these two instantiations are what other files
// can link to.
template void candidate_rerank<double>(const CandidateRerankRequest<double>&, std::int32_t*, double*, std::int32_t);
template void candidate_rerank<float>(const CandidateRerankRequest<float>&, std::int32_t*, double*, std::int32_t);

void inner_product_scores(const float* data, std::int64_t n, const float* points, std::int64_t nq, int cols,
                          const std::int32_t* indices, int m, int workers, double missing_value, double* out) {
    run_row_blocks(static_cast<std::size_t>(nq), std::max(1, workers), [&](int, std::size_t begin, std::size_t end) {
        for (std::size_t qi = begin; qi < end; ++qi) {
            const auto i = static_cast<std::int64_t>(qi);
            const float* q = points + i * cols;
            for (int c = 0; c < m; ++c) {
                const std::int64_t at = i + static_cast<std::int64_t>(c) * nq;
                const std::int32_t id = indices[at];
                if (id < 1 || id > n) {
                    out[at] = missing_value;
                    continue;
                }
                // The cast comes before the product because int would overflow: row 1,000,000
                // times 3,000 columns is 3e9.
                const float* x = data + static_cast<std::int64_t>(id - 1) * cols;
                double s = 0.0;
                // Both factors are widened first, so the product of two floats is exact in double
                // and only the sum rounds.
                for (int col = 0; col < cols; ++col) s = s + static_cast<double>(q[col]) * static_cast<double>(x[col]);
                out[at] = s;
            }
        }
    });
}

}  // namespace vondrel
