#include "embedding/silhouette_score.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "embedding/label_codes.h"

namespace vondrel {
namespace {

// Sum of distances from (coordinates of) point p to the points [begin, end)
// of the cluster-ordered copy.
double distance_sum(const std::vector<std::vector<double>>& coord, const double* p, std::size_t begin,
                    std::size_t end) {
    double s = 0;
    if (coord.size() == 2) {
        const double* x = coord[0].data();
        const double* y = coord[1].data();
        for (std::size_t j = begin; j < end; ++j) {
            const double dx = p[0] - x[j], dy = p[1] - y[j];
            s += std::sqrt(dx * dx + dy * dy);
        }
        return s;
    }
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
        const std::size_t own_size = start[own + 1] - start[own];
        // The point's own distance (0) is part of its cluster's sum.
        const double a = own_size >= 2 ? distance_sum(coord, p.data(), start[own], start[own + 1]) /
                                             static_cast<double>(own_size - 1)
                                       : 0.0;
        double b = std::numeric_limits<double>::infinity();
        for (std::size_t c = 0; c < clusters; ++c) {
            if (c == own) continue;
            const double mean = distance_sum(coord, p.data(), start[c], start[c + 1]) /
                                static_cast<double>(start[c + 1] - start[c]);
            b = std::min(b, mean);
        }
        const double top = std::max(a, b);
        double s = 0;
        if (std::isfinite(b) && top > 0) s = (b - a) / top;
        total += s;
    }
    return total / static_cast<double>(used);
}

}  // namespace vondrel
