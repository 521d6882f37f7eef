/*
 * Computes the mean silhouette by brute force. Usable rows are filtered first, their labels are
 * compacted, and their coordinates are copied so that each cluster fills one contiguous range.
 * Every used point is then compared with every cluster range through distance_sum, which takes a
 * four-lane path for two columns and a plain loop otherwise. The filter has to come first, because
 * the compact codes, the cluster ranges and the final divisor all rest on the same set of used
 * points.
 */
#include "embedding/silhouette_score.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "embedding/label_codes.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace vondrel {
namespace {

// Two-column distance sums run in four interleaved lanes combined as
// (l0 + l1) + (l2 + l3), then the tail: the AVX2 and the portable form add in
// the same order, so the score does not depend on the processor.
double distance_sum_2d_portable(const double* x, const double* y, double px, double py, std::size_t n) {
    double lane[4] = {0, 0, 0, 0};
    std::size_t j = 0;
    // With n = 10 the loop runs for j = 0 and j = 4, so each lane holds two distances, and points
    // 8 and 9 go to the tail.
    for (; j + 4 <= n; j += 4) {
        for (int l = 0; l < 4; ++l) {
            const double dx = px - x[j + l], dy = py - y[j + l];
            lane[l] += std::sqrt(dx * dx + dy * dy);
        }
    }
    double tail = 0;
    for (; j < n; ++j) {
        const double dx = px - x[j], dy = py - y[j];
        tail += std::sqrt(dx * dx + dy * dy);
    }
    return ((lane[0] + lane[1]) + (lane[2] + lane[3])) + tail;
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) double distance_sum_2d_avx2(const double* x, const double* y, double px, double py,
                                                             std::size_t n) {
    const __m256d vx = _mm256_set1_pd(px), vy = _mm256_set1_pd(py);
    __m256d acc = _mm256_setzero_pd();
    std::size_t j = 0;
    for (; j + 4 <= n; j += 4) {
        // The pointers start at the first slot of a cluster, which can be any offset, so the loads
        // must accept unaligned addresses.
        const __m256d dx = _mm256_sub_pd(vx, _mm256_loadu_pd(x + j));
        const __m256d dy = _mm256_sub_pd(vy, _mm256_loadu_pd(y + j));
        // Multiply and add stay separate steps. A fused multiply-add would round once instead of
        // twice and could break the match with the portable form.
        acc = _mm256_add_pd(acc, _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy))));
    }
    double lane[4];
    _mm256_storeu_pd(lane, acc);
    double tail = 0;
    for (; j < n; ++j) {
        const double dx = px - x[j], dy = py - y[j];
        tail += std::sqrt(dx * dx + dy * dy);
    }
    return ((lane[0] + lane[1]) + (lane[2] + lane[3])) + tail;
}

bool has_avx2() {
    // The processor is queried once, on the first call; later calls read the stored answer.
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return yes;
}
#endif

double distance_sum_2d(const double* x, const double* y, double px, double py, std::size_t n) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (has_avx2()) return distance_sum_2d_avx2(x, y, px, py, n);
#endif
    return distance_sum_2d_portable(x, y, px, py, n);
}

// Sum of distances from (coordinates of) point p to the points [begin, end)
// of the cluster-ordered copy.
double distance_sum(const std::vector<std::vector<double>>& coord, const double* p, std::size_t begin,
                    std::size_t end) {
    // Both column pointers are advanced by begin, so the two-column routine counts from 0 over end
    // - begin points.
    if (coord.size() == 2) return distance_sum_2d(coord[0].data() + begin, coord[1].data() + begin, p[0], p[1], end - begin);
    double s = 0;
    for (std::size_t j = begin; j < end; ++j) {
        double s2 = 0;
        for (std::size_t c = 0; c < coord.size(); ++c) {
            const double d = p[c] - coord[c][j];
            s2 += d * d;
        }
        s += std::sqrt(std::max(0.0, s2));
    }
    return s;
}

}  // namespace

double silhouette_score(const DoubleMatrix& layout, const std::int32_t* labels, std::int64_t n_labels,
                        double na_value) {
    if (n_labels != layout.rows) throw std::invalid_argument("labels length must match layout row count");
    const std::int64_t n = layout.rows;
    if (n < 1) return na_value;
    // Used points: a label of at least 1 and finite coordinates.
    std::vector<std::int32_t> used_labels(static_cast<std::size_t>(n), kNaInteger);
    std::int64_t used = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        if (labels[i] == kNaInteger || labels[i] < 1) continue;
        bool finite = true;
        // The loop stops at the first non-finite coordinate. One NaN or infinity let through would
        // spread into the sums of all other points.
        for (std::int64_t c = 0; c < layout.cols && finite; ++c) finite = std::isfinite(layout.at(i, c));
        if (!finite) continue;
        used_labels[static_cast<std::size_t>(i)] = labels[i];
        ++used;
    }
    if (used < 2) return na_value;
    const CompactCodes codes = compact_codes(used_labels.data(), n, std::numeric_limits<std::int32_t>::max());
    if (codes.code.back() < 2 || codes.code.size() < 2) return na_value;

    // Copy the used points grouped by cluster (ascending rows inside one), so
    // each per-cluster sum runs over contiguous coordinates.
    const std::size_t clusters = codes.code.size();
    // Counts go one place higher so that the running sum turns them into range starts: cluster
    // sizes 2 and 3 give {0, 2, 3}, then {0, 2, 5}. Cluster c fills slots start[c] up to, but not
    // including, start[c + 1].
    std::vector<std::size_t> start(clusters + 1, 0);
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int32_t c = codes.of_row[static_cast<std::size_t>(i)];
        if (c >= 0) ++start[static_cast<std::size_t>(c) + 1];
    }
    for (std::size_t c = 0; c < clusters; ++c) start[c + 1] += start[c];
    const std::size_t d = static_cast<std::size_t>(layout.cols);
    std::vector<std::vector<double>> coord(d, std::vector<double>(static_cast<std::size_t>(used)));
    std::vector<std::int32_t> cluster_of(static_cast<std::size_t>(used));
    std::vector<std::size_t> slot_of_point;  // slots in row order
    slot_of_point.reserve(static_cast<std::size_t>(used));
    {
        // The cursors are a copy because they move as slots are filled, while start is still
        // needed below for cluster ranges and sizes.
        std::vector<std::size_t> cursor(start.begin(), start.end() - 1);
        for (std::int64_t i = 0; i < n; ++i) {
            const std::int32_t c = codes.of_row[static_cast<std::size_t>(i)];
            if (c < 0) continue;
            const std::size_t slot = cursor[static_cast<std::size_t>(c)]++;
            slot_of_point.push_back(slot);
            cluster_of[slot] = c;
            for (std::size_t k = 0; k < d; ++k) coord[k][slot] = layout.at(i, static_cast<std::int64_t>(k));
        }
    }
    std::vector<double> p(d);
    // Points in row order, so the mean does not depend on how labels are numbered.
    double total = 0;
    for (const std::size_t i : slot_of_point) {
        for (std::size_t k = 0; k < d; ++k) p[k] = coord[k][i];
        const std::size_t own = static_cast<std::size_t>(cluster_of[i]);
        // The mean to the other members divides by own_size - 1, which would be zero for a cluster
        // of one point; such a point takes a = 0 instead.
        const std::size_t own_size = start[own + 1] - start[own];
        // The point's own distance (0) is part of its cluster's sum.
        const double a = own_size >= 2 ? distance_sum(coord, p.data(), start[own], start[own + 1]) /
                                             static_cast<double>(own_size - 1)
                                       : 0.0;
        // Starting from infinity lets the first other cluster set the minimum; b ends as the mean
        // distance to the nearest other cluster.
        double b = std::numeric_limits<double>::infinity();
        for (std::size_t c = 0; c < clusters; ++c) {
            if (c == own) continue;
            const double mean = distance_sum(coord, p.data(), start[c], start[c + 1]) /
                                static_cast<double>(start[c + 1] - start[c]);
            b = std::min(b, mean);
        }
        const double top = std::max(a, b);
        double s = 0;
        // With a = 1 and b = 4 the score is 3 / 4 = 0.75, and with the two swapped it is -0.75.
        // When a and b are both 0, as for coinciding points, the test on top avoids 0 / 0 and the
        // point adds 0 to the total.
        if (std::isfinite(b) && top > 0) s = (b - a) / top;
        total += s;
    }
    return total / static_cast<double>(used);
}

}  // namespace vondrel
