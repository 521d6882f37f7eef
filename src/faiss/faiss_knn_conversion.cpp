/*
 * Repacks the row-by-row output of a FAISS search into column-major R matrices, and can afterwards
 * put such matrices into a fixed order. A query writes nothing outside its own output row, so the
 * worker threads share just one completeness flag. Sorting is a separate pass that handles one row
 * at a time through the exported comparison, which lets callers test an order by the same rule
 * that produces it.
 */
#include "faiss/faiss_knn_conversion.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "faiss/faiss_distance_mode.h"
#include "faiss/faiss_thread_request.h"

namespace vondrel {

bool convert_faiss_knn_rows(const FaissKnnConversion& in, int* out_indices, double* out_double,
                            float* out_float) {
    const std::int64_t nq = in.nq;
    const int ks = in.k_search;
    const int k = in.k;
    const int threads = std::max(1, faiss_thread_request(in.n_threads));
    unsigned char complete = 1;
#pragma omp parallel num_threads(threads)
    {
        // Each thread collects failures privately and touches the shared flag at most once; since
        // the sole value written is 0, the order of the writes does not matter.
        unsigned char local = 1;
#pragma omp for schedule(static)
        for (std::int64_t i = 0; i < nq; ++i) {
            const std::int64_t* lab = in.labels + i * ks;
            const float* dis = in.distances + i * ks;
            // For inner product, best is the row's largest usable score over all k_search slots. A
            // row without usable slots would leave minus infinity, so it falls back to 0.
            double best = 0.0;
            if (in.mode == kDistanceInnerProduct) {
                best = -std::numeric_limits<double>::infinity();
                for (int c = 0; c < ks; ++c) {
                    if (lab[c] < 0 || (in.skip_self && lab[c] == i)) continue;
                    best = std::max(best, static_cast<double>(dis[c]));
                }
                if (!std::isfinite(best)) best = 0.0;
            }
            int o = 0;
            // Usable slots are packed together: with i = 4, skip_self, k = 2 and labels 4, 7, 9,
            // the row receives 8 and 10.
            for (int c = 0; c < ks && o < k; ++c) {
                if (lab[c] < 0 || (in.skip_self && lab[c] == i)) continue;
                // With nq = 100, query 3 and o = 2 this gives 203; the cast keeps the product in
                // 64 bits.
                const std::int64_t at = i + static_cast<std::int64_t>(o) * nq;
                out_indices[at] = static_cast<int>(lab[c] + 1);
                const double v = faiss_reported_distance(in.mode, static_cast<double>(dis[c]), best);
                if (out_float != nullptr) {
                    out_float[at] = static_cast<float>(v);
                } else {
                    out_double[at] = v;
                }
                ++o;
            }
            if (o < k) local = 0;
        }
        if (!local) {
#pragma omp atomic write
            complete = 0;
        }
    }
    return complete != 0;
}

namespace {

constexpr int kNaIndex = std::numeric_limits<int>::min();

bool is_bad(int index, double distance) { return index == kNaIndex || !std::isfinite(distance); }

bool entry_less(int ia, double da, int ib, double db) {
    const bool bad_a = is_bad(ia, da);
    const bool bad_b = is_bad(ib, db);
    // Validity is decided before distance, so an NA index goes last even when its distance is
    // small.
    if (bad_a != bad_b) return !bad_a;
    if (da != db) return da < db;
    return ia < ib;
}

}  // namespace

bool faiss_knn_entry_less(const int* indices, const double* distances, std::int64_t n,
                          std::int64_t row, int a, int b) {
    const std::int64_t pa = row + a * n;
    const std::int64_t pb = row + b * n;
    return entry_less(indices[pa], distances[pa], indices[pb], distances[pb]);
}

void faiss_sort_knn_rows(int* indices, double* distances, std::int64_t n, int k) {
    std::vector<int> order(static_cast<std::size_t>(k));
    std::vector<int> row_idx(static_cast<std::size_t>(k));
    std::vector<double> row_dist(static_cast<std::size_t>(k));
    for (std::int64_t r = 0; r < n; ++r) {
        std::iota(order.begin(), order.end(), 0);
        // The comparison reads the matrices themselves, so the row is written back only after
        // sorting and copying are finished.
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
            return faiss_knn_entry_less(indices, distances, n, r, a, b);
        });
        for (int c = 0; c < k; ++c) {
            row_idx[c] = indices[r + order[c] * n];
            row_dist[c] = distances[r + order[c] * n];
        }
        for (int c = 0; c < k; ++c) {
            indices[r + c * n] = row_idx[c];
            distances[r + c * n] = row_dist[c];
        }
    }
}

}  // namespace vondrel
