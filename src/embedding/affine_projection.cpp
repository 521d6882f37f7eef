/*
 * Fits and applies one small regression per query row, working in a k by k system over the
 * neighbours instead of a p by p one over the data columns. The entry point validates the request,
 * settles the controls and hands blocks of rows to workers, each with its own solver. For a row
 * the solver either copies an exact match, writes the fitted prediction, or reports failure and
 * lets the kernel projection fill the row. Request and controls are only read, and a row writes
 * only its own output elements, so workers need no locks.
 */
#include "embedding/affine_projection.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "embedding/kernel_projection.h"
#include "engines/worker_runner.h"

namespace vondrel {

// Works column by column and reads only the lower half. For rows (4, 2) and (2, 5) it stores 2,
// then 2 / 2 = 1, then sqrt(5 - 1) = 2. On failure the matrix is left partly overwritten.
bool cholesky_factor(double* a, int n) {
    for (int i = 0; i < n; ++i) {
        double pivot = a[i * n + i];
        for (int t = 0; t < i; ++t) pivot -= a[i * n + t] * a[i * n + t];
        // NaN would pass the floor comparison, so finiteness is tested separately. The floor also
        // keeps the inverse root bounded.
        if (!std::isfinite(pivot) || pivot <= kCholeskyPivotFloor) return false;
        const double root = std::sqrt(pivot);
        const double inv = 1.0 / root;
        a[i * n + i] = root;
        for (int j = i + 1; j < n; ++j) {
            double v = a[j * n + i];
            for (int t = 0; t < i; ++t) v -= a[j * n + t] * a[i * n + t];
            a[j * n + i] = v * inv;
        }
    }
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j) a[i * n + j] = 0.0;
    return true;
}

bool cholesky_solve(const double* l, int n, double* b, int r) {
    for (int i = 0; i < n; ++i) {
        // All diagonals are checked before b is touched, so a false return leaves b unchanged.
        const double diag = l[i * n + i];
        if (diag == 0.0 || !std::isfinite(diag)) return false;
    }
    for (int c = 0; c < r; ++c) {
        for (int i = 0; i < n; ++i) {  // L y = b
            double v = b[i * r + c];
            for (int t = 0; t < i; ++t) v -= l[i * n + t] * b[t * r + c];
            b[i * r + c] = v / l[i * n + i];
        }
        // Runs upwards because x[i] needs the later entries already solved. With L rows (2, 0),
        // (1, 2) and b = (8, 10), the forward pass gives y = (4, 3) and this one x = (1.25, 1.5).
        for (int i = n - 1; i >= 0; --i) {  // L^T x = y
            double v = b[i * r + c];
            for (int t = i + 1; t < n; ++t) v -= l[t * n + i] * b[t * r + c];
            b[i * r + c] = v / l[i * n + i];
        }
    }
    return true;
}

AffineControls resolve_affine_controls(const AffineProjectionRequest& r) {
    AffineControls c;
    // Requests below 3 are raised to 3, then capped by the columns present: a request of 1 gives 3
    // with ten columns but 2 with two.
    const std::int64_t wanted = std::max<std::int64_t>(r.max_neighbors, 3);
    c.k_used = static_cast<int>(std::min<std::int64_t>(r.indices.cols, wanted));
    c.ridge = (std::isfinite(r.ridge) && r.ridge > 0) ? r.ridge : kDefaultRidge;
    c.max_extrapolation =
        (std::isfinite(r.max_extrapolation) && r.max_extrapolation > 0) ? r.max_extrapolation : kDefaultMaxExtrapolation;
    return c;
}

void validate_affine_projection(const AffineProjectionRequest& r) {
    if (r.reference_layout.rows < 1) throw std::invalid_argument("reference_layout must have at least one row");
    if (r.reference_data.rows != r.reference_layout.rows)
        throw std::invalid_argument("reference_data and reference_layout must have the same number of rows");
    if (r.query_data.rows != r.indices.rows)
        throw std::invalid_argument("query_data and projection_indices must have the same number of rows");
    if (r.reference_data.cols != r.query_data.cols)
        throw std::invalid_argument("reference_data and query_data must have the same number of columns");
    if (r.reference_layout.cols < 1) throw std::invalid_argument("reference_layout must have at least one column");
    if (r.indices.rows < 1) throw std::invalid_argument("projection_indices must have at least one row");
    if (r.indices.cols < 1) throw std::invalid_argument("projection_indices must have at least one column");
    if (r.distances.rows != r.indices.rows || r.distances.cols != r.indices.cols)
        throw std::invalid_argument("projection_indices and projection_distances must have the same dimensions");
    // Must follow the shape checks, since it reads both matrices at the same positions. The solver
    // later indexes without bounds checks.
    check_projection_neighbors(r.indices, r.distances, r.reference_layout.rows);
}

int affine_projection_workers(int requested, std::int64_t query_rows) {
    if (query_rows <= 1) return 1;
    return resolve_worker_count(requested, static_cast<std::size_t>(query_rows));
}

namespace {

// Working buffers of one thread, sized once and reused for every row.
class AffineRowSolver {
public:
    AffineRowSolver(const AffineProjectionRequest& r, const AffineControls& c, const AffineProjectionOutput& out)
        : r_(r), c_(c), out_(out), p_(r.reference_data.cols), d_(r.reference_layout.cols), k_(c.k_used),
          w_(k_), sw_(k_), xbar_(p_), ybar_(d_), centred_(static_cast<std::size_t>(k_ * p_)),
          gram_(static_cast<std::size_t>(k_) * k_), rhs_(static_cast<std::size_t>(k_ * d_)), t_(k_),
          offset_(d_), pred_(d_), query_(p_) {}

    void project(std::int64_t q) {
        // fit writes output only just before it returns true, so the fallback never has to undo
        // anything.
        if (!fit(q)) fallback(q);
    }

private:
    void write_row(std::int64_t q, const double* row, double confidence, int used, int fallback) {
        const std::int64_t nq = r_.indices.rows;
        for (std::int64_t c = 0; c < d_; ++c) out_.layout[q + c * nq] = row[c];
        out_.confidence[q] = confidence;
        out_.used_neighbors[q] = used;
        out_.fallback[q] = fallback;
    }

    void fallback(std::int64_t q) {
        kernel_projection_row(r_.reference_layout, r_.indices, r_.distances, q, scratch_, out_.layout,
                              r_.indices.rows);
        out_.confidence[q] = 0.0;
        // Confidence 0 together with the flag below tells a kernel row apart from a fitted one.
        out_.used_neighbors[q] = k_;
        out_.fallback[q] = 1;
    }

    std::int64_t neighbor(std::int64_t q, std::int64_t a) const {
        return static_cast<std::int64_t>(r_.indices.at(q, a)) - 1;
    }

    // False when the row must take the kernel fallback.
    bool fit(std::int64_t q) {
        // The minimum, the exact match and the bandwidth look at all neighbour columns; the fit
        // itself uses only the first k_.
        const std::int64_t k = r_.indices.cols;
        double m = std::numeric_limits<double>::infinity();
        std::int64_t exact = -1;
        for (std::int64_t j = 0; j < k; ++j) {
            const double dj = r_.distances.at(q, j);
            m = std::min(m, dj);
            if (exact < 0 && dj <= kProjectionEpsilon) exact = j;
        }
        if (exact >= 0) {
            for (std::int64_t c = 0; c < d_; ++c) pred_[c] = r_.reference_layout.at(neighbor(q, exact), c);
            write_row(q, pred_.data(), 1.0, 1, 0);
            return true;
        }
        // Offsets too small to count are dropped so that ties with the nearest do not pull the
        // median to zero. Distances 1, 2, 3, 5 leave 1, 2, 4 and a bandwidth of 2.
        above_.clear();
        for (std::int64_t j = 0; j < k; ++j) {
            const float off = static_cast<float>(std::max(0.0, r_.distances.at(q, j) - m));
            if (static_cast<double>(off) > kProjectionEpsilon) above_.push_back(off);
        }
        const double source = above_.empty() ? std::max(kProjectionEpsilon, m) : median_of_floats(above_);
        const double h = std::isfinite(source) ? std::max(kProjectionEpsilon, source) : kProjectionEpsilon;

        double s1 = 0, s2 = 0;
        for (int a = 0; a < k_; ++a) {
            // Measuring from the minimum keeps large distances from underflowing all weights. With
            // bandwidth 2 and distances 1, 2, 3 the weights are 1, 0.607 and 0.368. The sums stay
            // unnormalised for the confidence below.
            w_[a] = std::exp(-std::max(0.0, r_.distances.at(q, a) - m) / h);
            s1 += w_[a];
            s2 += w_[a] * w_[a];
        }
        if (!std::isfinite(s1) || s1 <= 0) return false;
        for (int a = 0; a < k_; ++a) {
            w_[a] /= s1;
            sw_[a] = std::sqrt(w_[a]);
        }

        std::fill(xbar_.begin(), xbar_.end(), 0.0);
        std::fill(ybar_.begin(), ybar_.end(), 0.0);
        for (int a = 0; a < k_; ++a) {
            const std::int64_t row = neighbor(q, a);
            for (std::int64_t c = 0; c < p_; ++c) xbar_[c] += w_[a] * r_.reference_data.at(row, c);
            for (std::int64_t c = 0; c < d_; ++c) ybar_[c] += w_[a] * r_.reference_layout.at(row, c);
        }
        double spread = 0, layout_spread = 0;
        for (int a = 0; a < k_; ++a) {
            const std::int64_t row = neighbor(q, a);
            double norm2 = 0;
            for (std::int64_t c = 0; c < p_; ++c) {
                const double v = r_.reference_data.at(row, c) - xbar_[c];
                centred_[a * p_ + c] = v;
                norm2 += v * v;
            }
            // Weighted sum of squared distances to the mean, which equals the trace of the
            // weighted Gram matrix.
            spread += w_[a] * norm2;
            double ynorm2 = 0;
            for (std::int64_t c = 0; c < d_; ++c) {
                const double v = r_.reference_layout.at(row, c) - ybar_[c];
                rhs_[a * d_ + c] = sw_[a] * v;
                ynorm2 += v * v;
            }
            layout_spread = std::max(layout_spread, ynorm2);
        }
        // Scaling the ridge by the spread makes it follow the units of the data. The constant
        // terms keep the diagonal near 1.5e-8, well above the pivot floor, when all neighbours
        // coincide.
        const double diagonal = kProjectionEpsilon + c_.ridge * std::max(kProjectionEpsilon, spread);
        for (int a = 0; a < k_; ++a) {
            for (int b = 0; b <= a; ++b) {
                double dot = 0;
                for (std::int64_t c = 0; c < p_; ++c) dot += centred_[a * p_ + c] * centred_[b * p_ + c];
                const double g = sw_[a] * sw_[b] * dot;
                gram_[a * k_ + b] = g;
                gram_[b * k_ + a] = g;
            }
            gram_[a * k_ + a] += diagonal;
        }
        // A non-finite value in the neighbours' reference data reaches a pivot and ends here,
        // sending the row to the fallback.
        if (!cholesky_factor(gram_.data(), k_)) return false;
        // rhs_ now holds the dual coefficients, one row per neighbour, no longer the weighted
        // layout offsets.
        if (!cholesky_solve(gram_.data(), k_, rhs_.data(), static_cast<int>(d_))) return false;

        // The query must be centred on the same weighted mean as the neighbours.
        for (std::int64_t c = 0; c < p_; ++c) query_[c] = r_.query_data.at(q, c) - xbar_[c];
        for (int a = 0; a < k_; ++a) {
            double dot = 0;
            for (std::int64_t c = 0; c < p_; ++c) dot += query_[c] * centred_[a * p_ + c];
            t_[a] = sw_[a] * dot;
        }
        double norm2 = 0;
        for (std::int64_t c = 0; c < d_; ++c) {
            double o = 0;
            for (int a = 0; a < k_; ++a) o += t_[a] * rhs_[a * d_ + c];
            offset_[c] = o;
            norm2 += o * o;
        }
        // If the farthest neighbour lies 2 from the layout mean, the default cap is 5, and an
        // offset of length 10 is halved.
        const double cap = c_.max_extrapolation * std::sqrt(std::max(kProjectionEpsilon, layout_spread));
        const double shrink = norm2 > cap * cap ? cap / (std::sqrt(norm2) + kProjectionEpsilon) : 1.0;
        // Query data is never checked: a non-finite query value carries through
        // to the prediction, which is not a failed fit and takes no fallback.
        for (std::int64_t c = 0; c < d_; ++c)
            pred_[c] = shrink == 1.0 ? ybar_[c] + offset_[c] : ybar_[c] + offset_[c] * shrink;
        // Effective neighbour count: equal weights give k_ and confidence 1, while 1, 0.607, 0.368
        // give about 2.59 of 3, so 0.86.
        const double effective = s2 > 0 ? (s1 * s1) / s2 : 1.0;
        const double confidence = std::min(1.0, std::max(0.0, effective / static_cast<double>(k_)));
        write_row(q, pred_.data(), confidence, k_, 0);
        return true;
    }

    const AffineProjectionRequest& r_;
    const AffineControls& c_;
    const AffineProjectionOutput& out_;
    // These sizes must stay declared before the vectors, because members are initialised in
    // declaration order and the buffers are sized from them.
    const std::int64_t p_, d_;
    const int k_;
    std::vector<double> w_, sw_, xbar_, ybar_, centred_, gram_, rhs_, t_, offset_, pred_, query_;
    std::vector<float> above_;
    KernelScratch scratch_;
};

}  // namespace

void project_embedding_affine(const AffineProjectionRequest& r, const AffineProjectionOutput& out, int workers) {
    validate_affine_projection(r);
    const AffineControls controls = resolve_affine_controls(r);
    run_row_blocks(static_cast<std::size_t>(r.indices.rows), workers, [&](int, std::size_t begin, std::size_t end) {
        // Built inside the block so that no two blocks share working buffers.
        AffineRowSolver solver(r, controls, out);
        for (std::size_t q = begin; q < end; ++q) solver.project(static_cast<std::int64_t>(q));
    });
}

}  // namespace vondrel
