/*
 * Provides the parts from which an HNSW calibration is made: a repeatable choice of pilot rows, an
 * exact nearest-neighbour reference for them, the recall to be cleared and the next width to try.
 * The reference scans all base rows for each query, so its cost grows with queries times rows. Its
 * threads take separate query blocks and write separate output ranges, so they need no locks.
 */
#include "faiss/hnsw_recall_pilot.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>
#include <random>
#include <utility>

#include "faiss/faiss_thread_request.h"

namespace vondrel {

// The comparison is exact, so a computed target that differs from these literals in its last bit
// is refused.
bool hnsw_recall_target_allowed(double target) {
    return target == 0.90 || target == 0.95 || target == 0.99;
}

double hnsw_recall_guard(double target, int k, std::int64_t pilot_rows) {
    const double trials = static_cast<double>(static_cast<std::int64_t>(k) * pilot_rows);
    // For target 0.95, k = 10 and 256 rows there are 2560 trials, and the guard is about 0.961.
    // Few trials can push the sum above 1, a recall that cannot be exceeded, hence the cap.
    const double g = target + 2.58 * std::sqrt(target * (1.0 - target) / trials);
    return std::min(1.0, g);
}

int hnsw_widen_ef(int ef, int cap) {
    // Doubling is done in 64 bits to avoid overflow; the + 1 matters for ef = 0, which would
    // otherwise stay 0. At the cap the result no longer grows, so a widening loop must stop there.
    const std::int64_t next = std::max<std::int64_t>(2 * static_cast<std::int64_t>(ef), static_cast<std::int64_t>(ef) + 1);
    return static_cast<int>(std::min<std::int64_t>(cap, next));
}

namespace {

// Uniform integer in [0, bound) from 32-bit outputs: multiply and keep the high
// half, rejecting the low halves that would bias the result.
std::uint32_t uniform_below(std::mt19937& gen, std::uint32_t bound) {
    std::uint64_t m = static_cast<std::uint64_t>(gen()) * bound;
    std::uint32_t low = static_cast<std::uint32_t>(m);
    // The bias threshold is below bound, so a low half of at least bound needs no division.
    if (low < bound) {
        const std::uint32_t threshold = static_cast<std::uint32_t>(-bound) % bound;  // 2^32 mod bound
        while (low < threshold) {
            m = static_cast<std::uint64_t>(gen()) * bound;
            low = static_cast<std::uint32_t>(m);
        }
    }
    return static_cast<std::uint32_t>(m >> 32);
}

}  // namespace

// Reservoir sampling with a fixed seed: equal nq gives equal rows. Up to kHnswPilotRows queries
// are all taken in order; beyond that the result is not sorted.
std::vector<std::int64_t> hnsw_pilot_rows(std::int64_t nq) {
    const std::int64_t r = std::min<std::int64_t>(nq, kHnswPilotRows);
    std::vector<std::int64_t> rows(static_cast<std::size_t>(std::max<std::int64_t>(r, 0)));
    for (std::int64_t i = 0; i < r; ++i) rows[static_cast<std::size_t>(i)] = i;
    if (nq <= kHnswPilotRows) return rows;
    std::mt19937 gen(kHnswPilotSeed);
    for (std::int64_t q = kHnswPilotRows; q < nq; ++q) {
        // Row q gets in with probability kHnswPilotRows / (q + 1), which leaves all rows equally
        // likely at the end. q + 1 must fit in 32 bits.
        const std::uint32_t j = uniform_below(gen, static_cast<std::uint32_t>(q + 1));
        if (j < static_cast<std::uint32_t>(kHnswPilotRows)) rows[j] = q;
    }
    return rows;
}

double hnsw_exact_sq_distance(const float* a, const float* b, int d) {
    double sum = 0.0;
    for (int c = 0; c < d; ++c) {
        // Widening before the subtraction avoids rounding the difference to float.
        const double diff = static_cast<double>(a[c]) - static_cast<double>(b[c]);
        sum += diff * diff;
    }
    return sum;
}

// Both outputs need room for n_queries * kk values. A self id of 0 becomes row -1, which matches
// nothing, so no row is left out.
void precise_hnsw_reference(const float* queries, const float* base, const int* self_ids,
                            std::int64_t n_queries, std::int64_t n_base, int d, int kk,
                            int n_threads, double* distances, std::int64_t* indices) {
    if (kk < 1 || n_queries < 1) return;
    // Capped at the cores like every FAISS call of the backend.
    const int threads = std::max(1, faiss_thread_request(n_threads));
#pragma omp parallel num_threads(threads)
    {
        // The split uses the team size actually granted, which may be below the request. Ten
        // queries on four threads give blocks of 3, 3, 2 and 2.
        const std::int64_t t = omp_get_thread_num();
        const std::int64_t nt = omp_get_num_threads();
        const std::int64_t share = n_queries / nt;
        const std::int64_t extra = n_queries % nt;
        const std::int64_t begin = t * share + std::min(t, extra);
        const std::int64_t end = begin + share + (t < extra ? 1 : 0);
        using Pair = std::pair<double, std::int64_t>;
        std::vector<Pair> heap;  // max-heap by (distance, row)
        heap.reserve(static_cast<std::size_t>(kk));
        for (std::int64_t i = begin; i < end; ++i) {
            heap.clear();
            const float* q = queries + i * d;
            const std::int64_t self = static_cast<std::int64_t>(self_ids[i]) - 1;
            for (std::int64_t l = 0; l < n_base; ++l) {
                if (l == self) continue;
                const Pair cand(hnsw_exact_sq_distance(q, base + l * d, d), l);
                if (static_cast<int>(heap.size()) < kk) {
                    heap.push_back(cand);
                    std::push_heap(heap.begin(), heap.end());
                } else if (cand < heap.front()) {
                    // The worst kept pair moves to the back and is overwritten. Pairs compare by
                    // distance and then row, so ties go to the lower row whatever the thread
                    // count.
                    std::pop_heap(heap.begin(), heap.end());
                    heap.back() = cand;
                    std::push_heap(heap.begin(), heap.end());
                }
            }
            std::sort_heap(heap.begin(), heap.end());
            // With fewer than kk candidates the rest is padded: 5 base rows without the query's
            // own and kk = 5 leave a last entry of infinity and -1.
            for (int j = 0; j < kk; ++j) {
                const bool have = j < static_cast<int>(heap.size());
                distances[i * kk + j] = have ? heap[j].first : std::numeric_limits<double>::infinity();
                indices[i * kk + j] = have ? heap[j].second : -1;
            }
        }
    }
}

}  // namespace vondrel
