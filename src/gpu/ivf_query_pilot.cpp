/*
 * Computes the parts of the pilot that need no GPU: control checks, sampled query rows, tie test,
 * probe widths and hit counts. Each function depends on its arguments alone, and probe_schedule
 * repeats next_probe_width until it reaches nlist.
 */
#include "gpu/ivf_query_pilot.h"

#include <algorithm>
#include <cmath>

namespace vondrel {
namespace gpu {

bool pilot_controls_valid(const PilotControls& c) {
    if (c.query_rows < 1) return false;
    if (c.data_cols != c.query_cols) return false;
    // k stays below data_rows, so a (k + 1)-th neighbour exists for the boundary test.
    if (c.k < 1 || c.k >= c.data_rows) return false;
    if (c.nlist < 1 || c.nlist > c.data_rows) return false;
    if (c.nprobe < 1 || c.nprobe > c.nlist) return false;
    if (!(c.target_recall == 0.90 || c.target_recall == 0.95 || c.target_recall == 0.99)) return false;
    return c.distance_storage == "double" || c.distance_storage == "float";
}

std::vector<int> draw_pilot_rows(int query_rows) {
    const int m = std::min(kPilotMaxRows, query_rows);
    std::vector<int> rows(m > 0 ? m : 0);
    if (m == 1) {
        rows[0] = 0;
        return rows;
    }
    // m is at least 2 here, so m - 1 cannot be zero. With 200 queries, i = 1 gives 199 / 127 =
    // 1.57, hence row 2.
    for (int i = 0; i < m; ++i) {
        // std::round takes halves away from zero.
        rows[i] = static_cast<int>(std::round(static_cast<double>(query_rows - 1) * i / (m - 1)));
    }
    return rows;
}

bool kth_boundary_tie(double a, double b) {
    // Equal infinities need this test, because their difference is NaN.
    if (a == b) return true;
    return std::fabs(a - b) <= kPilotTieTolerance;
}

int next_probe_width(int p, int nlist) {
    // 64-bit arithmetic keeps the doubling from overflowing before the cap.
    const std::int64_t doubled = std::max<std::int64_t>(2 * static_cast<std::int64_t>(p),
                                                        static_cast<std::int64_t>(p) + 1);
    return static_cast<int>(std::min<std::int64_t>(nlist, doubled));
}

std::vector<int> probe_schedule(int start, int nlist) {
    std::vector<int> widths;
    // Start 3 with nlist 20 gives 3, 6, 12, 20.
    for (int p = start;; p = next_probe_width(p, nlist)) {
        widths.push_back(p);
        if (p >= nlist) break;
    }
    return widths;
}

std::int64_t count_pilot_hits(const int* approx, const int* reference, int m, int k, int ref_cols) {
    const int ref_k = std::min(k, ref_cols);
    std::int64_t hits = 0;
    for (int r = 0; r < m; ++r) {
        for (int j = 0; j < k; ++j) {
            const int id = approx[r + static_cast<std::int64_t>(j) * m];
            if (id < 1) continue;
            for (int c = 0; c < ref_k; ++c) {
                if (reference[r + static_cast<std::int64_t>(c) * m] == id) {
                    ++hits;
                    // Stopping here counts an approximate slot once even if the reference repeats
                    // its id.
                    break;
                }
            }
        }
    }
    return hits;
}

}  // namespace gpu
}  // namespace vondrel
