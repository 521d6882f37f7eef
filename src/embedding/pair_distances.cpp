/*
 * Checks the 1-based row pairs on the calling thread, then lets workers fill one Euclidean
 * distance per pair; a slot of the output belongs to a single pair, so blocks share only inputs
 * they read.
 */
#include "embedding/pair_distances.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "embedding/label_codes.h"
#include "engines/worker_runner.h"

namespace vondrel {

int pair_distance_workers(int requested, std::int64_t n_pairs) {
    if (n_pairs <= 1) return 1;
    return resolve_worker_count(std::max(requested, 1), static_cast<std::size_t>(n_pairs));
}

void sampled_pair_distances(const DoubleMatrix& data, const std::int32_t* a, const std::int32_t* b,
                            std::int64_t n_pairs, int workers, double* out) {
    if (n_pairs == 0) return;
    // This pass finishes before any worker starts, so a bad index throws on the calling thread
    // with nothing written to out, and the workers can subtract 1 from the indices without testing
    // them again.
    for (std::int64_t i = 0; i < n_pairs; ++i) {
        if (zero_based_row(a[i], data.rows) < 0 || zero_based_row(b[i], data.rows) < 0)
            throw std::invalid_argument("pair indices are out of range");
    }
    run_row_blocks(static_cast<std::size_t>(n_pairs), workers, [&](int, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const std::int64_t ra = static_cast<std::int64_t>(a[i]) - 1, rb = static_cast<std::int64_t>(b[i]) - 1;
            double s = 0;
            for (std::int64_t c = 0; c < data.cols; ++c) {
                const double d = data.at(ra, c) - data.at(rb, c);
                s += d * d;
            }
            out[i] = std::sqrt(std::max(0.0, s));
        }
    });
}

}  // namespace vondrel
