/*
 * Finds the closest of a fixed set of centres for each float row, by squared difference summed in
 * double. The constructor packs the centres into zero-padded blocks of kLanes; a query widens up
 * to kGroup rows at a time and runs the kernel over the blocks in turn. The two free functions at
 * the end split the rows into contiguous shares for an OpenMP team. The threads share the packed
 * centres read-only and write separate output ranges, so no locking is needed on the normal path.
 */
#include "filebacked/nearest_center.h"

#include <algorithm>
#include <exception>
#include <limits>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "engines/exact_kernel.h"
#include "interface/omp_thread_scope.h"

namespace vondrel {
namespace posting {

namespace {

constexpr int kLanes = exact::kBlockRows;
constexpr int kGroup = exact::kMaxGroup;

// Working storage for one call on one thread: load and score overwrite q and out, so an instance
// must not be shared. It borrows the centre set and its packed data and must not outlive them.
struct Scorer {
    const CenterSet& set;
    const double* packed;
    exact::DoubleKernel kernel;
    std::vector<double> q;  // kGroup rows widened to double
    double out[kGroup * kLanes];

    Scorer(const CenterSet& s, const double* p)
        : set(s), packed(p), kernel(exact::double_kernel(exact::active_kernel_path())),
          q(static_cast<std::size_t>(kGroup) * std::max<std::size_t>(1, s.cols())) {}

    // Loads n <= kGroup rows and returns the group description.
    exact::DoubleGroup load(const float* rows, int n) {
        // The group returned points into q, so it is valid only until the next load.
        const std::size_t d = set.cols();
        exact::DoubleGroup g{};
        g.count = n;
        g.col_stride = 1;
        for (int i = 0; i < n; ++i) {
            double* dst = q.data() + static_cast<std::size_t>(i) * d;
            const float* src = rows + static_cast<std::size_t>(i) * d;
            for (std::size_t j = 0; j < d; ++j) dst[j] = static_cast<double>(src[j]);
            g.rows[i] = dst;
            g.means[i] = 0.0;
        }
        return g;
    }

    // Scores the loaded group against centre block b into out.
    void score(const exact::DoubleGroup& g, std::size_t b) {
        // Block b starts b * cols * kLanes doubles into the packed data. Afterwards the result for
        // row i and lane r is at out[i * kLanes + r].
        const exact::DoubleBlock block{packed + b * set.cols() * kLanes, kLanes, nullptr};
        kernel(exact::Accumulation::squared_difference, block, g, static_cast<int>(set.cols()), out);
    }
};

}  // namespace

CenterSet::CenterSet(const float* centers, std::size_t count, std::size_t cols)
    : count_(count), cols_(cols), blocks_((count + kLanes - 1) / kLanes),
      packed_(blocks_ * cols * kLanes, 0.0) {
    for (std::size_t c = 0; c < count; ++c) {
        // Within a block, the values of one column for all lanes lie side by side. If kLanes were
        // 8, centre 9 of a 3-column set would be lane 1 of block 1, and its column 2 would go to
        // (1 * 3 + 2) * 8 + 1 = 41.
        const std::size_t b = c / kLanes, r = c % kLanes;
        for (std::size_t j = 0; j < cols; ++j)
            packed_[(b * cols + j) * kLanes + r] = static_cast<double>(centers[c * cols + j]);
    }
}

void CenterSet::nearest(const float* rows, std::size_t n, std::uint32_t* labels, double* best) const {
    Scorer s(*this, packed_.data());
    for (std::size_t i0 = 0; i0 < n; i0 += kGroup) {
        const int g = static_cast<int>(std::min<std::size_t>(kGroup, n - i0));
        const exact::DoubleGroup group = s.load(rows + i0 * cols_, g);
        double min_d[kGroup];
        std::uint32_t min_c[kGroup];
        for (int i = 0; i < g; ++i) {
            // Together with the strict < below, this gives a tie to the lower centre number. A NaN
            // distance never wins, so a row with nothing but NaN keeps label 0 and an infinite
            // distance.
            min_d[i] = std::numeric_limits<double>::infinity();
            min_c[i] = 0;
        }
        for (std::size_t b = 0; b < blocks_; ++b) {
            s.score(group, b);
            // The last block may be partly padding, which would score like a centre at the origin,
            // so only real centres are looked at.
            const int lanes = static_cast<int>(std::min<std::size_t>(kLanes, count_ - b * kLanes));
            for (int i = 0; i < g; ++i) {
                const double* o = s.out + i * kLanes;
                for (int r = 0; r < lanes; ++r) {
                    if (o[r] < min_d[i]) {
                        min_d[i] = o[r];
                        min_c[i] = static_cast<std::uint32_t>(b * kLanes + r);
                    }
                }
            }
        }
        for (int i = 0; i < g; ++i) {
            if (labels != nullptr) labels[i0 + i] = min_c[i];
            if (best != nullptr) best[i0 + i] = min_d[i];
        }
    }
}

// Takes at most kGroup rows, since load does not split them. out needs n * count_ values, row
// after row.
void CenterSet::distances_group(const float* rows, int n, double* out) const {
    Scorer s(*this, packed_.data());
    const exact::DoubleGroup group = s.load(rows, n);
    for (std::size_t b = 0; b < blocks_; ++b) {
        s.score(group, b);
        const int lanes = static_cast<int>(std::min<std::size_t>(kLanes, count_ - b * kLanes));
        for (int i = 0; i < n; ++i)
            for (int r = 0; r < lanes; ++r) out[i * count_ + b * kLanes + r] = s.out[i * kLanes + r];
    }
}

void CenterSet::distances(const float* row, double* out) const { distances_group(row, 1, out); }

namespace {

// Rows [lo, hi) of thread t of T under OpenMP's static schedule.
void static_share(std::size_t n, int t, int threads, std::size_t& lo, std::size_t& hi) {
    // The first extra threads take one row more. Ten rows over four threads give base 2 and extra
    // 2, so the shares are [0,3), [3,6), [6,8) and [8,10).
    const std::size_t base = n / threads, extra = n % threads;
    const std::size_t tt = static_cast<std::size_t>(t);
    lo = tt * base + std::min(tt, extra);
    hi = lo + base + (tt < extra ? 1 : 0);
}

template <typename Body>
void parallel_rows(std::size_t n, int workers, Body body) {
    // Fewer threads than asked only where a thread would get under one
    // group of rows: every row's result is the same whatever the split.
    const std::size_t cap = std::min<std::size_t>(static_cast<std::size_t>(std::max(1, workers)),
                                                  static_cast<std::size_t>(kMaxOmpThreads));
    // If kGroup were 4, ten rows with 8 workers would get 10 / 4 = 2 threads. Zero rows give one
    // thread and a call with an empty range.
    const int threads = static_cast<int>(std::max<std::size_t>(
        1, std::min<std::size_t>(cap, std::max<std::size_t>(1, n / kGroup))));
    if (threads <= 1) {
        body(std::size_t(0), n);
        return;
    }
    std::exception_ptr failure;
#pragma omp parallel num_threads(threads)
    {
#ifdef _OPENMP
        const int t = omp_get_thread_num();
        // OpenMP may grant fewer threads than requested. The shares must use the real team size,
        // or the rows of the absent threads would be left undone.
        const int nt = omp_get_num_threads();
#else
        const int t = 0, nt = 1;
#endif
        std::size_t lo, hi;
        static_share(n, t, nt, lo, hi);
        try {
            if (lo < hi) body(lo, hi);
        } catch (...) {
#pragma omp critical(vondrel_posting_rows)
            // An exception may not leave an OpenMP region, so the first one is stored under the
            // lock and rethrown after the join; later ones are dropped. The other threads still
            // finish their shares.
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

void assign_nearest_centers(const CenterSet& centers, const float* rows, std::size_t n,
                            std::uint32_t* labels, int workers) {
    parallel_rows(n, workers, [&](std::size_t lo, std::size_t hi) {
        centers.nearest(rows + lo * centers.cols(), hi - lo, labels + lo, nullptr);
    });
}

void nearest_center_distances(const CenterSet& centers, const float* rows, std::size_t n,
                              double* best, int workers) {
    // Same split as above, but with null labels, so only the squared distances are written.
    parallel_rows(n, workers, [&](std::size_t lo, std::size_t hi) {
        centers.nearest(rows + lo * centers.cols(), hi - lo, nullptr, best + lo);
    });
}

}  // namespace posting
}  // namespace vondrel
