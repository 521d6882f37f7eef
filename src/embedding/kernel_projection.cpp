/*
 * Places points in an existing layout by averaging the layout rows of their neighbours, with
 * weights that fall off exponentially with distance. Both entry points validate first, then handle
 * one row at a time: an exact match is settled directly, and other rows go through
 * weighted_mean_row. That helper reads the distances its caller has just left in the
 * KernelScratch, so the scratch must be filled before the call and not shared between concurrent
 * rows. Landmark interpolation ends with a second pass that puts the landmarks at their own
 * coordinates.
 */
#include "embedding/kernel_projection.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "embedding/label_codes.h"

namespace vondrel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Steps shared by the kernel rule and landmark interpolation once there is no
// exact match: `stored` holds the single-precision distances, m the smallest.
void weighted_mean_row(const DoubleMatrix& layout, const IndexMatrix& indices, std::int64_t q, double m,
                       KernelScratch& s, double* out, std::int64_t out_rows) {
    // The neighbour count comes from the scratch, so s.distances must hold one entry per column of
    // indices, in column order.
    const std::size_t k = s.distances.size();
    s.offsets.resize(k);
    s.above.clear();
    for (std::size_t j = 0; j < k; ++j) {
        // m is the double-precision minimum while the stored distances are rounded to float, so
        // the difference can dip below zero. For 0.7 the float is about 0.69999999, and the clamp
        // turns the tiny negative offset into 0.
        const float off = static_cast<float>(std::max(0.0, static_cast<double>(s.distances[j]) - m));
        s.offsets[j] = off;
        // The nearest neighbour has an offset near 0 and is kept out of the median, which would
        // otherwise shrink the bandwidth. Distances 1, 2, 4 give offsets 0, 1, 3, a median of 2
        // over {1, 3}, and weights 1, 0.61 and 0.22.
        if (static_cast<double>(off) > kProjectionEpsilon) s.above.push_back(off);
    }
    double source;
    if (!s.above.empty()) {
        source = median_of_floats(s.above);
    } else {
        // No offset stands out, so the neighbours are practically equidistant and the distances
        // themselves set the scale. With all at 2, h is 2 and each weight is 1, a plain mean. The
        // copy keeps s.distances in column order, as the median reorders its input.
        s.above.assign(s.distances.begin(), s.distances.end());
        source = median_of_floats(s.above);
    }
    // The floor keeps the divisor in the exponent positive, and a NaN or infinite median falls
    // back to the same floor.
    const double h = std::isfinite(source) ? std::max(kProjectionEpsilon, source) : kProjectionEpsilon;
    s.weights.resize(k);
    double sum = 0;
    for (std::size_t j = 0; j < k; ++j) {
        const double w = std::exp(-static_cast<double>(s.offsets[j]) / h);
        // The divisor adds the double weights, while the products below use their float copies.
        // Changing either precision shifts the last digits of the results.
        sum += w;
        s.weights[j] = static_cast<float>(w);
    }
    // Without a usable total the row falls back to equal weights, which avoids a division by zero.
    if (!std::isfinite(sum) || sum <= 0) {
        std::fill(s.weights.begin(), s.weights.end(), 1.0f);
        sum = static_cast<double>(k);
    }
    for (std::int64_t c = 0; c < layout.cols; ++c) {
        double acc = 0;
        for (std::size_t j = 0; j < k; ++j) {
            const std::int64_t r = static_cast<std::int64_t>(indices.at(q, static_cast<std::int64_t>(j))) - 1;
            acc += static_cast<double>(s.weights[j]) * layout.at(r, c);
        }
        out[q + c * out_rows] = acc / sum;
    }
}

}  // namespace

// After nth_element, everything before mid is no larger than v[mid], so for an even count the
// lower middle value is the maximum of that front part. {4, 1, 3, 2} gives upper 3, lower 2 and a
// median of 2.5.
double median_of_floats(std::vector<float>& v) {
    if (v.empty()) return kNaN;
    const std::size_t mid = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
    const double upper = v[mid];
    if (v.size() % 2 == 1) return upper;
    const double lower = *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid));
    return (lower + upper) / 2.0;
}

void kernel_projection_row(const DoubleMatrix& layout, const IndexMatrix& indices, const DoubleMatrix& distances,
                           std::int64_t q, KernelScratch& s, double* out, std::int64_t out_rows) {
    const std::int64_t k = indices.cols;
    s.distances.resize(static_cast<std::size_t>(k));
    double m = std::numeric_limits<double>::infinity();
    std::int64_t exact = 0;
    for (std::int64_t j = 0; j < k; ++j) {
        const double d = distances.at(q, j);
        s.distances[static_cast<std::size_t>(j)] = static_cast<float>(d);
        m = std::min(m, d);
        // The test uses the double distance, not the float copy, and must stay identical to the
        // one in the averaging loop below, or the divisor would no longer match the number of rows
        // added.
        if (d <= kProjectionEpsilon) ++exact;
    }
    if (exact > 0) {
        // Several references can coincide with the query. Their layout rows are averaged evenly
        // and the remaining neighbours are ignored, so matches at 1 and 3 in a column give 2.
        for (std::int64_t c = 0; c < layout.cols; ++c) {
            double acc = 0;
            for (std::int64_t j = 0; j < k; ++j) {
                if (distances.at(q, j) <= kProjectionEpsilon) acc += layout.at(indices.at(q, j) - 1, c);
            }
            out[q + c * out_rows] = acc / static_cast<double>(exact);
        }
        return;
    }
    weighted_mean_row(layout, indices, q, m, s, out, out_rows);
}

void check_projection_neighbors(const IndexMatrix& indices, const DoubleMatrix& distances, std::int64_t ref_rows) {
    for (std::int64_t q = 0; q < indices.rows; ++q) {
        for (std::int64_t j = 0; j < indices.cols; ++j) {
            if (zero_based_row(indices.at(q, j), ref_rows) < 0)
                throw std::invalid_argument("projection indices out of range");
            const double d = distances.at(q, j);
            if (!std::isfinite(d) || d < 0)
                throw std::invalid_argument("projection distances must be finite and non-negative");
        }
    }
}

void validate_kernel_projection(const DoubleMatrix& layout, const IndexMatrix& indices, const DoubleMatrix& distances) {
    if (layout.rows < 1) throw std::invalid_argument("reference_layout must have at least one row");
    if (layout.cols < 1) throw std::invalid_argument("reference_layout must have at least one column");
    if (indices.rows < 1) throw std::invalid_argument("projection_indices must have at least one row");
    if (indices.cols < 1) throw std::invalid_argument("projection_indices must have at least one column");
    // Later loops take their bounds from indices and read distances at the same positions, so a
    // smaller distance matrix would be read out of range.
    if (distances.rows != indices.rows || distances.cols != indices.cols)
        throw std::invalid_argument("projection_indices and projection_distances must have the same dimensions");
}

void project_embedding_knn(const DoubleMatrix& layout, const IndexMatrix& indices, const DoubleMatrix& distances,
                           double* out) {
    validate_kernel_projection(layout, indices, distances);
    check_projection_neighbors(indices, distances, layout.rows);
    KernelScratch scratch;
    for (std::int64_t q = 0; q < indices.rows; ++q)
        kernel_projection_row(layout, indices, distances, q, scratch, out, indices.rows);
}

void validate_landmark_interpolation(const DoubleMatrix& landmark_layout, const std::int32_t* landmark_indices,
                                     std::int64_t n_landmark_indices, const IndexMatrix& indices,
                                     const DoubleMatrix& distances, std::int64_t n) {
    if (n < 1) throw std::invalid_argument("n must be positive");
    if (indices.rows != n) throw std::invalid_argument("projection_indices row count must equal n");
    if (distances.rows != indices.rows || distances.cols != indices.cols)
        throw std::invalid_argument("projection_indices and projection_distances must have the same dimensions");
    if (n_landmark_indices != landmark_layout.rows)
        throw std::invalid_argument("landmark_indices length must match landmark_layout rows");
    // Just the indices are checked here. Distance values need no check, because the interpolation
    // maps NaN and negative ones to 0, and zero columns are allowed and yield NaN rows.
    for (std::int64_t i = 0; i < indices.rows; ++i) {
        for (std::int64_t j = 0; j < indices.cols; ++j) {
            if (zero_based_row(indices.at(i, j), landmark_layout.rows) < 0)
                throw std::invalid_argument("projection indices out of range");
        }
    }
    for (std::int64_t l = 0; l < n_landmark_indices; ++l) {
        if (zero_based_row(landmark_indices[l], n) < 0) throw std::invalid_argument("landmark indices out of range");
    }
}

void interpolate_landmark_layout(const DoubleMatrix& landmark_layout, const std::int32_t* landmark_indices,
                                 std::int64_t n_landmark_indices, const IndexMatrix& indices,
                                 const DoubleMatrix& distances, std::int64_t n, double* out) {
    validate_landmark_interpolation(landmark_layout, landmark_indices, n_landmark_indices, indices, distances, n);
    const std::int64_t k = indices.cols, d = landmark_layout.cols;
    KernelScratch s;
    for (std::int64_t i = 0; i < n; ++i) {
        if (k == 0) {
            for (std::int64_t c = 0; c < d; ++c) out[i + c * n] = kNaN;  // 0/0: no neighbour at all
            continue;
        }
        // A distance that is not above 0 (NaN included) counts as an exact match.
        s.distances.resize(static_cast<std::size_t>(k));
        double m = std::numeric_limits<double>::infinity();
        std::int64_t match = -1;
        for (std::int64_t j = 0; j < k; ++j) {
            const double raw = distances.at(i, j);
            const double counted = raw > 0 ? raw : 0.0;
            s.distances[static_cast<std::size_t>(j)] = static_cast<float>(counted);
            m = std::min(m, counted);
            // The first match in column order wins alone, unlike kernel_projection_row, which
            // averages all exact matches.
            if (match < 0 && counted <= kProjectionEpsilon) match = j;
        }
        if (match >= 0) {
            const std::int64_t r = static_cast<std::int64_t>(indices.at(i, match)) - 1;
            for (std::int64_t c = 0; c < d; ++c) out[i + c * n] = landmark_layout.at(r, c);
            continue;
        }
        weighted_mean_row(landmark_layout, indices, i, m, s, out, n);
    }
    // This pass must come last, since it overwrites the interpolated rows of the landmarks. With
    // landmark_indices {5, 2}, output row 4 takes layout row 0 and row 1 takes layout row 1
    // (0-based). If an index repeats, the later entry stays.
    for (std::int64_t l = 0; l < n_landmark_indices; ++l) {
        const std::int64_t r = static_cast<std::int64_t>(landmark_indices[l]) - 1;
        for (std::int64_t c = 0; c < d; ++c) out[r + c * n] = landmark_layout.at(l, c);
    }
}

}  // namespace vondrel
