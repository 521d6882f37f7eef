// Squared Euclidean distances of float rows to a fixed set of centres, used
// by the posting build, search and audit. Each distance is summed in double
// over the columns in ascending order, both values widened before the
// subtraction; rows are scored against blocks of centres by the exact
// search's block kernels, whose every path gives the scalar loop's bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vondrel {
namespace posting {

class CenterSet {
public:
    // centers: L x D floats, row-major.
    CenterSet(const float* centers, std::size_t count, std::size_t cols);

    std::size_t count() const { return count_; }
    std::size_t cols() const { return cols_; }

    // For rows [0, n) of a row-major block: the first nearest centre (ties to
    // the smaller centre index) and, when best is not null, its squared
    // distance. Runs on the calling thread.
    void nearest(const float* rows, std::size_t n, std::uint32_t* labels, double* best) const;
    // Squared distances of one row to every centre, in centre order.
    void distances(const float* row, double* out) const;
    // Squared distances of rows [0, n) (n <= 4) to every centre: out[i * L + c].
    void distances_group(const float* rows, int n, double* out) const;

private:
    std::size_t count_;
    std::size_t cols_;
    std::size_t blocks_;
    std::vector<double> packed_;  // block b, column j, lane r at (b * cols + j) * 16 + r
};

// Nearest centres of the n rows of a chunk on `workers` OpenMP threads
// (contiguous blocks of rows, static schedule).
void assign_nearest_centers(const CenterSet& centers, const float* rows, std::size_t n,
                            std::uint32_t* labels, int workers);
// Smallest squared distance of each of the n rows to any centre.
void nearest_center_distances(const CenterSet& centers, const float* rows, std::size_t n,
                              double* best, int workers);

}  // namespace posting
}  // namespace vondrel
