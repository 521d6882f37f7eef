// The measuring pieces of HNSW width calibration: the recall guard, the
// widening rule, the pilot row draw, the exact double-precision reference and
// the per-row recall count. Plain C++ (no R or FAISS header).
#pragma once

#include <cstdint>
#include <vector>

namespace vondrel {

// The three recall targets a calibration accepts (compared exactly).
bool hnsw_recall_target_allowed(double target);

// Lower confidence bound the pilot recall must reach:
// min(1, t + 2.58 sqrt(t (1 - t) / (k r))), with k r formed in 64 bits.
double hnsw_recall_guard(double target, int k, std::int64_t pilot_rows);

// Next search width: min(cap, max(2 ef, ef + 1)), without overflow.
int hnsw_widen_ef(int ef, int cap);

// Seed of the adaptive search's pilot draw.
constexpr std::uint32_t kHnswPilotSeed = 20261121u;
constexpr int kHnswPilotRows = 256;

// Pilot rows (0-based, slot order): rows 0..min(nq, 256) - 1, then reservoir
// sampling over the rest driven by MT19937 seeded with kHnswPilotSeed; each
// draw in [0, q] is the high half of x (q + 1), redrawn while the low half is
// below 2^32 mod (q + 1).
std::vector<std::int64_t> hnsw_pilot_rows(std::int64_t nq);

// Exact reference in double precision: for each query its kk nearest base
// rows by squared Euclidean distance (ties: smaller row first), skipping the
// base row self_ids[i] - 1 (self_ids[i] == 0: none). Outputs are nq x kk,
// row-major; rows 0-based. Requires kk <= number of candidates per query.
void precise_hnsw_reference(const float* queries, const float* base, const int* self_ids,
                            std::int64_t n_queries, std::int64_t n_base, int d, int kk,
                            int n_threads, double* distances, std::int64_t* indices);

// Squared Euclidean distance summed in double.
double hnsw_exact_sq_distance(const float* a, const float* b, int d);

// Recall count of one pilot row. reference: kk exact neighbours of the row,
// in order; found: its HNSW results (w of them), of which the first
// `consider` valid ones are scored. Entries that are negative or equal to
// self (-1: none) are skipped in both. A returned row is a hit when it is one
// of the first k valid reference rows, or when its exact distance
// (distance_to(row)) is no larger than that of the k-th valid reference row,
// so ties at the boundary score as found. At most k hits.
struct HnswPilotRowRecall {
    int hits = 0;
    bool complete = false;   // k valid reference entries exist
    bool has_next = false;   // a (k+1)-th valid entry exists
    double kth = 0.0;        // distance of the k-th valid entry (reference's)
    double next = 0.0;       // distance of the (k+1)-th valid entry
};

template <typename Distance, typename ExactDistance>
HnswPilotRowRecall hnsw_pilot_row_recall(const std::int64_t* reference, const Distance* ref_distances,
                                         int kk, const std::int64_t* found, int w, int consider, int k,
                                         std::int64_t self, ExactDistance distance_to) {
    HnswPilotRowRecall out;
    std::vector<std::int64_t> truth;
    truth.reserve(static_cast<std::size_t>(k));
    std::int64_t kth_row = -1;
    for (int j = 0; j < kk; ++j) {
        const std::int64_t row = reference[j];
        if (row < 0 || row == self) continue;
        if (static_cast<int>(truth.size()) < k) {
            truth.push_back(row);
            if (static_cast<int>(truth.size()) == k) {
                out.kth = static_cast<double>(ref_distances[j]);
                kth_row = row;
            }
        } else {
            out.has_next = true;
            out.next = static_cast<double>(ref_distances[j]);
            break;
        }
    }
    out.complete = static_cast<int>(truth.size()) == k;
    if (!out.complete) return out;
    const double kth_exact = distance_to(kth_row);
    int taken = 0;
    for (int j = 0; j < w && taken < consider && out.hits < k; ++j) {
        const std::int64_t row = found[j];
        if (row < 0 || row == self) continue;
        bool seen = false;  // a repeated label scores once
        for (int i = 0; i < j; ++i) seen = seen || found[i] == row;
        if (seen) continue;
        ++taken;
        bool hit = false;
        for (std::int64_t t : truth) hit = hit || t == row;
        if (!hit) hit = distance_to(row) <= kth_exact;
        if (hit) ++out.hits;
    }
    return out;
}

}  // namespace vondrel
