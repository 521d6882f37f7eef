// The extent of a block of row-major float rows, in double: what the FAISS
// guards compare with single precision's range before FAISS sees the rows.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace vondrel {

// Squared diagonal of the rows' bounding box: at least every squared
// distance between two of the rows. 0 for no rows.
inline double squared_bounding_diagonal(const float* x, std::int64_t n, int d) {
    double sum = 0.0;
    if (n < 1) return sum;
    for (int j = 0; j < d; ++j) {
        double lo = x[j], hi = x[j];
        for (std::int64_t i = 1; i < n; ++i) {
            const double v = x[static_cast<std::size_t>(i) * static_cast<std::size_t>(d) + static_cast<std::size_t>(j)];
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        sum += (hi - lo) * (hi - lo);
    }
    return sum;
}

}  // namespace vondrel
