/*
 * Compares each query with every stored vector and keeps the k best in a bounded heap, which is
 * then sorted into the output row. Each thread has its own heap and writes only the rows of its
 * own queries, so the thread count does not affect the results.
 */
#include "faiss/direct_low_dim_flat_l2.h"

#include <faiss/IndexFlat.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "faiss/faiss_thread_request.h"

namespace vondrel {
namespace {

using Entry = std::pair<float, faiss::idx_t>;  // (squared distance, id)

// Max-heap of at most k entries by (distance, id).
void offer(std::vector<Entry>& heap, std::size_t k, const Entry& e) {
    // The front is the worst entry kept. With k = 2 and (1, 0), (4, 1) held, (4, 2) is refused and
    // (2, 3) replaces (4, 1). k must be at least 1, as front() needs an entry.
    if (heap.size() < k) {
        heap.push_back(e);
        std::push_heap(heap.begin(), heap.end());
    } else if (e < heap.front()) {
        std::pop_heap(heap.begin(), heap.end());
        heap.back() = e;
        std::push_heap(heap.begin(), heap.end());
    }
}

}  // namespace

void direct_low_dim_flat_l2_search(const float* queries, std::int64_t nq,
                                   const faiss::IndexFlatL2& index, int k_search,
                                   float* distances, faiss::idx_t* labels, int n_threads) {
    const int d = static_cast<int>(index.d);
    const std::int64_t n = index.ntotal;
    const float* stored = index.get_xb();
    const std::size_t k = static_cast<std::size_t>(k_search);
    const int threads = std::max(1, faiss_thread_request(n_threads));
#pragma omp parallel num_threads(threads)
    {
        std::vector<Entry> heap;
        heap.reserve(k + 1);
#pragma omp for schedule(static)
        for (std::int64_t q = 0; q < nq; ++q) {
            const float* x = queries + q * d;
            heap.clear();
            for (std::int64_t j = 0; j < n; ++j) {
                const float* y = stored + j * d;
                float s = 0.0f;
                for (int c = 0; c < d; ++c) {
                    const float t = x[c] - y[c];
                    s += t * t;
                }
                offer(heap, k, Entry(s, j));
            }
            // Sorting leaves the entries ascending and no longer a heap, so the next query must
            // start with clear().
            std::sort_heap(heap.begin(), heap.end());
            float* dq = distances + q * k_search;
            faiss::idx_t* lq = labels + q * k_search;
            for (std::size_t c = 0; c < k; ++c) {
                if (c < heap.size()) {
                    dq[c] = heap[c].first;
                    lq[c] = heap[c].second;
                } else {
                    // With 3 stored vectors and k_search = 5, the last two slots get label -1.
                    // Their distance of 0 looks like an exact match, so callers must check the
                    // label.
                    dq[c] = 0.0f;
                    lq[c] = -1;
                }
            }
        }
    }
}

}  // namespace vondrel
