// Distance keys of the four metrics in double precision, shared by the exact
// search, the candidate re-rank and the other engines. Keys rank neighbours
// (smaller is better); reported values are derived from them at the end.
#pragma once

#include <cmath>
#include <cstdint>

namespace vondrel {

enum ExactMetric : int {
    kExactEuclidean = 0,
    kExactCosine = 1,
    kExactCorrelation = 2,
    kExactInnerProduct = 3,
};

// 1 - cosine similarity from the dot product and the two squared norms.
inline double cosine_key(double dot, double xx, double qq) {
    if (std::isnan(dot) || std::isnan(xx) || std::isnan(qq)) return NAN;
    if (xx <= 0 && qq <= 0) return 0.0;
    if (xx <= 0 || qq <= 0) return 1.0;
    const double c = dot / (std::sqrt(qq) * std::sqrt(xx));
    if (c > 1) return 0.0;
    return 1.0 - (c < -1 ? -1.0 : c);
}

// Mean of a row over its columns, summed in ascending column order.
template <typename T>
inline double row_mean(const T* row, std::int64_t stride, int cols) {
    if (cols <= 0) return 0.0;
    double s = 0.0;
    for (int c = 0; c < cols; ++c) s = s + static_cast<double>(row[c * stride]);
    return s / cols;
}

// Sum of squares of a row, optionally centred, in ascending column order.
template <typename T>
inline double row_square_sum(const T* row, std::int64_t stride, int cols, double mean) {
    double s = 0.0;
    for (int c = 0; c < cols; ++c) {
        const double v = static_cast<double>(row[c * stride]) - mean;
        s = s + v * v;
    }
    return s;
}
template <typename T>
inline double row_square_sum(const T* row, std::int64_t stride, int cols) {
    double s = 0.0;
    for (int c = 0; c < cols; ++c) {
        const double v = static_cast<double>(row[c * stride]);
        s = s + v * v;
    }
    return s;
}

// The key of one pair computed directly, one column after another: the
// arithmetic that the block kernels reproduce lane by lane.
template <typename T>
inline double pair_key(int metric, const T* x, const T* q, int cols) {
    if (metric == kExactEuclidean) {
        double s = 0.0;
        for (int c = 0; c < cols; ++c) {
            const double d = static_cast<double>(x[c]) - static_cast<double>(q[c]);
            s = s + d * d;
        }
        return s;
    }
    if (metric == kExactInnerProduct) {
        double s = 0.0;
        for (int c = 0; c < cols; ++c) s = s + static_cast<double>(x[c]) * static_cast<double>(q[c]);
        return -s;
    }
    const bool centre = metric == kExactCorrelation;
    const double mx = centre ? row_mean(x, 1, cols) : 0.0;
    const double mq = centre ? row_mean(q, 1, cols) : 0.0;
    double dot = 0.0, xx = 0.0, qq = 0.0;
    for (int c = 0; c < cols; ++c) {
        const double a = static_cast<double>(x[c]) - mx;
        const double b = static_cast<double>(q[c]) - mq;
        dot = dot + a * b;
        xx = xx + a * a;
        qq = qq + b * b;
    }
    return cosine_key(dot, xx, qq);
}

// Value written to the result for a key; best_key is the query's first key
// (inner product reports its shift from the best one).
inline double reported_distance(int metric, double key, double best_key, bool squared) {
    if (metric == kExactEuclidean) {
        if (squared) return key;
        return std::sqrt(key < 0 ? 0.0 : key);
    }
    if (metric == kExactInnerProduct) {
        const double d = key - best_key;
        return d < 0 ? 0.0 : d;
    }
    return key;
}

}  // namespace vondrel
