/*
 * Rearranges finished neighbour matrices and standardises data columns, keeping no state between
 * calls. Cell (i, c) sits at i + c * n, so columns are contiguous and the cells of a row lie n
 * apart. Removing self entries takes two steps: plan_self_strip checks every cell and decides,
 * then strip_self_columns copies, but only for a plan with materialize set. Sorting accepts NaN
 * and NA, while planning throws on them.
 */
#include "interface/knn_postprocess.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace vondrel {
namespace {

// The own entry of a row may sit this far from it (rounding in the search).
const double kSelfDistance = std::ldexp(1.0, -26);

void check_distance(double d) {
    if (!std::isfinite(d) || d < 0.0) throw std::invalid_argument("KNN distances must be finite and non-negative");
}

// Sort key of one entry: a total order, so the sort never reads past a row.
struct Entry {
    int cls;          // 0 for a number, 1 for NaN or NA
    double dist;      // 0 when cls is 1
    std::int64_t key; // index, NA after every row number
    std::int64_t col;
};

// Comparing raw NaN distances would break the strict weak ordering std::sort requires, so cls
// separates them first. Equal distances fall back to the key, which puts tied neighbours in index
// order.
bool entry_before(const Entry& a, const Entry& b) {
    if (a.cls != b.cls) return a.cls < b.cls;
    if (a.dist != b.dist) return a.dist < b.dist;
    return a.key < b.key;
}

}  // namespace

// Outputs must not overlap the inputs, because cells are fetched from the input while the output
// row is being filled. Distances 0.5, NaN, 0.2 are taken from columns 2, 0, 1.
void sort_knn_rows(const int* indices, const double* distances, int* out_indices,
                   double* out_distances, std::int64_t n, std::int64_t k) {
    std::vector<Entry> row(static_cast<std::size_t>(k));
    for (std::int64_t i = 0; i < n; ++i) {
        for (std::int64_t c = 0; c < k; ++c) {
            const double d = distances[i + c * n];
            const int r = indices[i + c * n];
            const bool missing = std::isnan(d);
            row[static_cast<std::size_t>(c)] = Entry{missing ? 1 : 0, missing ? 0.0 : d,
                                                     r == kNaIndex ? std::numeric_limits<std::int64_t>::max() : r, c};
        }
        std::sort(row.begin(), row.end(), entry_before);
        for (std::int64_t c = 0; c < k; ++c) {
            const std::int64_t from = i + row[static_cast<std::size_t>(c)].col * n;
            out_indices[i + c * n] = indices[from];
            out_distances[i + c * n] = distances[from];
        }
    }
}

SelfStripPlan plan_self_strip(const int* indices, const double* distances, std::int64_t n,
                              std::int64_t k) {
    SelfStripPlan plan;
    if (k < 1) return plan;
    std::int64_t lo = std::numeric_limits<std::int64_t>::max();
    std::int64_t hi = std::numeric_limits<std::int64_t>::min();
    for (std::int64_t c = 0; c < k; ++c) {
        for (std::int64_t i = 0; i < n; ++i) {
            const int r = indices[i + c * n];
            if (r == kNaIndex) throw std::invalid_argument("KNN indices must not contain NA values");
            check_distance(distances[i + c * n]);
            lo = std::min<std::int64_t>(lo, r);
            hi = std::max<std::int64_t>(hi, r);
        }
    }
    // The base is inferred from the whole matrix, so is_self needs the full scan first. For n = 3,
    // indices spanning 1 to 3 give base 1, while a 0 anywhere gives base 0.
    const std::int64_t base = (lo >= 1 && hi <= n) ? 1 : 0;
    const auto is_self = [&](std::int64_t i, std::int64_t c) {
        return indices[i + c * n] == i + base && distances[i + c * n] <= kSelfDistance;
    };
    bool first_column = true;
    for (std::int64_t i = 0; i < n && first_column; ++i) first_column = is_self(i, 0);
    // Nothing has to move here: col_start = 1 marks the first column to keep. self_column stays
    // empty, so this plan must not reach strip_self_columns, which indexes it for each row.
    if (first_column) {
        plan.has_self = true;
        plan.col_start = 1;
        plan.n_neighbors = static_cast<int>(k - 1);
        return plan;
    }
    plan.n_neighbors = static_cast<int>(k);
    plan.self_column.assign(static_cast<std::size_t>(n), -1);
    for (std::int64_t i = 0; i < n; ++i) {
        for (std::int64_t c = 0; c < k; ++c) {
            if (is_self(i, c)) {
                plan.self_column[static_cast<std::size_t>(i)] = c;
                break;
            }
        }
        // One row without a self entry cancels stripping for all rows, since dropping a cell from
        // only some of them would not leave a rectangular matrix.
        if (plan.self_column[static_cast<std::size_t>(i)] < 0) {
            plan.self_column.clear();
            return plan;
        }
    }
    plan.has_self = true;
    plan.n_neighbors = static_cast<int>(k - 1);
    plan.materialize = true;
    return plan;
}

// Needs outputs of n * (k - 1) cells. Past the skipped column the write position trails the read
// position by one: for k = 4 and self = 2, columns 0, 1, 3 land in 0, 1, 2.
void strip_self_columns(const int* indices, const double* distances, const SelfStripPlan& plan,
                        int* out_indices, double* out_distances, std::int64_t n, std::int64_t k) {
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t self = plan.self_column[static_cast<std::size_t>(i)];
        std::int64_t to = 0;
        for (std::int64_t c = 0; c < k; ++c) {
            if (c == self) continue;
            out_indices[i + to * n] = indices[i + c * n];
            out_distances[i + to * n] = distances[i + c * n];
            ++to;
        }
    }
}

// Outputs need n * (k + 1) cells. Shifting by one column is a block copy at offset n: for n = 3,
// input cell 0 lands in output cell 3.
void prepend_self_columns(const int* indices, const double* distances, int* out_indices,
                          double* out_distances, std::int64_t n, std::int64_t k) {
    for (std::int64_t i = 0; i < n; ++i) {
        out_indices[i] = static_cast<int>(i + 1);
        out_distances[i] = 0.0;
    }
    std::copy(indices, indices + n * k, out_indices + n);
    std::copy(distances, distances + n * k, out_distances + n);
}

// Scans all cols columns, so a bad cell beyond the first k also throws.
void validate_projection_knn(const int* indices, const double* distances, std::int64_t n,
                             std::int64_t cols, int n_reference, int k) {
    if (n < 1 || cols < 1) throw std::invalid_argument("KNN must have at least one row and one neighbor column");
    if (n_reference == kNaIndex || n_reference < 1) throw std::invalid_argument("n_reference must be positive");
    if (k == kNaIndex || k < 1 || k > cols) throw std::invalid_argument("k must be in the available neighbor range");
    for (std::int64_t c = 0; c < cols; ++c) {
        for (std::int64_t i = 0; i < n; ++i) {
            const int r = indices[i + c * n];
            if (r == kNaIndex || r < 1 || r > n_reference) {
                throw std::invalid_argument("KNN indices must be 1-based row numbers into the reference layout");
            }
            check_distance(distances[i + c * n]);
        }
    }
}

// Column 2, 4, 6 has mean 4, squared deviations summing to 8, variance 8 / 2 = 4 and scale 2,
// giving -1, 0, 1. Columns are finished one at a time, so a throw leaves earlier ones written.
void standardize_columns(const double* x, double* out, double* center, double* scale,
                         std::int64_t n, std::int64_t p) {
    if (n < 1 || p < 1) throw std::invalid_argument("data must have at least one row and one column");
    const char* const finite = "data must contain only finite values";
    const double divisor = n >= 2 ? static_cast<double>(n - 1) : 1.0;
    for (std::int64_t j = 0; j < p; ++j) {
        const double* col = x + j * n;
        double* dst = out + j * n;
        double sum = 0.0;
        for (std::int64_t i = 0; i < n; ++i) {
            if (!std::isfinite(col[i])) throw std::invalid_argument(finite);
            sum += col[i];
        }
        const double mean = sum / static_cast<double>(n);
        // Finite values can still overflow the mean or their distance from
        // it, which would leave non-finite data; a spread that overflows
        // only sets the scale to 1.
        if (!std::isfinite(mean)) throw std::invalid_argument(finite);
        center[j] = mean;
        double ss = 0.0;
        for (std::int64_t i = 0; i < n; ++i) {
            dst[i] = col[i] - mean;
            if (!std::isfinite(dst[i])) throw std::invalid_argument(finite);
            ss += dst[i] * dst[i];
        }
        const double variance = ss / divisor;
        double sd = std::sqrt(variance);
        // A column without spread, such as that of a single row, stays at its centred zeros; scale
        // 1 avoids dividing by 0.
        if (sd == 0.0 || !std::isfinite(sd) || variance < 0.0) sd = 1.0;
        scale[j] = sd;
        const double inv = 1.0 / sd;
        for (std::int64_t i = 0; i < n; ++i) dst[i] *= inv;
    }
}

}  // namespace vondrel
