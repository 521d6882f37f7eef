/*
 * Does the arithmetic on both sides of a neighbour search: rows are normalised or augmented before
 * it, and the distances it returns are converted afterwards. The forward steps read through
 * MatrixInputView, so storage order and value type are settled there, and they write into arrays
 * the caller has sized. For inner products, mips_row_norms has to run first on each matrix,
 * because write_mips_augmented_rows narrows doubles without testing them and takes its norms and
 * radius from that pass. The later steps work on n x k arrays, where slot j of query i is at i + j
 * * n.
 */
#include "interface/metric_transforms.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "interface/row_normalize.h"

namespace vondrel {
namespace {

const char* const kMipsFinite = "maximum-inner-product transforms require finite values";

void load_row(const MatrixInputView& x, std::int64_t i, std::vector<double>& row) {
    for (std::int64_t j = 0; j < x.ncol; ++j) row[static_cast<std::size_t>(j)] = x.at(i, j);
}

}  // namespace

// Each row is normalised in a double buffer and narrowed only at the end, so single-precision
// rounding enters once.
void normalize_rows_to_float(const MatrixInputView& x, bool center, float* out,
                             std::vector<bool>& zero) {
    std::vector<double> row(static_cast<std::size_t>(x.ncol));
    zero.assign(static_cast<std::size_t>(x.nrow), false);
    for (std::int64_t i = 0; i < x.nrow; ++i) {
        load_row(x, i, row);
        zero[static_cast<std::size_t>(i)] = normalize_row(row.data(), x.ncol, center);
        float* dst = out + i * x.ncol;
        for (std::int64_t j = 0; j < x.ncol; ++j) dst[j] = static_cast<float>(row[static_cast<std::size_t>(j)]);
    }
}

void normalize_rows_to_double(const MatrixInputView& x, bool center, double* out) {
    std::vector<double> row(static_cast<std::size_t>(x.ncol));
    for (std::int64_t i = 0; i < x.nrow; ++i) {
        load_row(x, i, row);
        normalize_row(row.data(), x.ncol, center);
        for (std::int64_t j = 0; j < x.ncol; ++j) out[i + j * x.nrow] = row[static_cast<std::size_t>(j)];
    }
}

std::vector<double> mips_row_norms(const MatrixInputView& x) {
    std::vector<double> norm2(static_cast<std::size_t>(x.nrow), 0.0);
    for (std::int64_t i = 0; i < x.nrow; ++i) {
        double s = 0.0;
        for (std::int64_t j = 0; j < x.ncol; ++j) {
            const double v = x.at(i, j);
            // The augmented rows are stored as floats: a double that overflows
            // the float range would become an infinity there.
            if (!std::isfinite(v) || !std::isfinite(static_cast<float>(v))) {
                throw std::invalid_argument(kMipsFinite);
            }
            // Summed in double: the square of a large float, such as 1e30, would overflow in
            // single precision.
            s += v * v;
        }
        norm2[static_cast<std::size_t>(i)] = s;
    }
    return norm2;
}

void write_mips_augmented_rows(const MatrixInputView& x, const std::vector<double>* norm2,
                               double radius2, float* out) {
    const std::int64_t width = static_cast<std::int64_t>(x.ncol) + 1;
    for (std::int64_t i = 0; i < x.nrow; ++i) {
        float* dst = out + i * width;
        for (std::int64_t j = 0; j < x.ncol; ++j) {
            if (x.is_float32) {
                const std::uint32_t bits = x.float_bits(i, j);
                std::memcpy(dst + j, &bits, sizeof bits);
            } else {
                dst[j] = static_cast<float>(x.at(i, j));
            }
        }
        float extra = 0.0f;
        if (norm2 != nullptr) {
            // Lifts the row to squared norm radius2: with radius2 25 and norm2 9 the extra value
            // is 4, and 9 + 16 = 25. The clamp keeps a negative difference from turning into NaN.
            extra = static_cast<float>(std::sqrt(std::fmax(radius2 - (*norm2)[static_cast<std::size_t>(i)], 0.0)));
            // Finite inputs can still fail here: a row holding 3e38 twice has norm 4.2e38, beyond
            // the float range, and a zero row beside it would need that value as its extra column.
            if (!std::isfinite(extra)) throw std::invalid_argument(kMipsFinite);
        }
        dst[x.ncol] = extra;
    }
}

// Recovers the inner product from d^2 = radius2 + pn - 2v, then reports how far each slot falls
// short of the best in its row. With radius2 25, pn 1 and d^2 of 20 and 26, the products are 3 and
// 0 and the results 0 and 3. Two passes are needed because the best is known only after the whole
// row is read.
void shifted_inner_product_distances(const double* distances, double* out, std::int64_t n,
                                     std::int64_t k, const double* points_norm2,
                                     std::int64_t norm_count, double radius2) {
    std::vector<double> s(static_cast<std::size_t>(k));
    for (std::int64_t i = 0; i < n; ++i) {
        const double pn = points_norm2[i % norm_count];
        double best = -std::numeric_limits<double>::infinity();
        for (std::int64_t j = 0; j < k; ++j) {
            const double d = distances[i + j * n];
            const double v = (radius2 + pn - d * d) * 0.5;
            s[static_cast<std::size_t>(j)] = v;
            if (std::isfinite(v) && v > best) best = v;
        }
        for (std::int64_t j = 0; j < k; ++j) {
            const double v = s[static_cast<std::size_t>(j)];
            const double diff = best - v;
            // An empty slot with infinite distance stays at +Inf, and a row without one finite
            // product becomes +Inf throughout.
            out[i + j * n] = (std::isfinite(best) && std::isfinite(v) && std::isfinite(diff))
                                 ? diff
                                 : std::numeric_limits<double>::infinity();
        }
    }
}

void similarity_from_unit_euclidean(const int* indices, const double* distances, double* out,
                                    std::int64_t n, std::int64_t k, const int* data_zero,
                                    std::int64_t data_count, const int* points_zero) {
    for (std::int64_t j = 0; j < k; ++j) {
        for (std::int64_t i = 0; i < n; ++i) {
            const std::int64_t cell = i + j * n;
            const int r = indices[cell];
            // Must precede the lookup in data_zero, which r indexes directly.
            if (r == kNaIndex || r < 1 || r > data_count) {
                out[cell] = std::numeric_limits<double>::infinity();
                continue;
            }
            const double d = distances[cell];
            // For unit rows d^2 = 2 - 2 cos, so half of it is 1 - cos: d = 2, opposite directions,
            // gives 2.
            double t = d * d * 0.5;
            // Removes rounding just above the maximum, such as 2.000000002; larger excesses pass
            // through unchanged.
            if (t > 2.0 && t < 2.00000001) t = 2.0;
            const bool qz = points_zero[i] == 1;
            const bool dz = data_zero[r - 1] == 1;  // 1-based row number
            out[cell] = (qz && dz) ? 0.0 : (qz || dz) ? 1.0 : t;
        }
    }
}

void restore_zero_query_rows(int* indices, double* distances, std::int64_t n, std::int64_t k,
                             const int* data_zero, std::int64_t data_count,
                             const int* points_zero, bool skip_self) {
    if (k == 0 || data_count == 0) return;
    std::vector<int> zero_rows;
    std::vector<int> other_rows;
    // Both lists hold 1-based row numbers in ascending order, which fixes the order among ties.
    for (std::int64_t r = 0; r < data_count; ++r) {
        (data_zero[r] == 1 ? zero_rows : other_rows).push_back(static_cast<int>(r + 1));
    }
    for (std::int64_t i = 0; i < n; ++i) {
        if (points_zero[i] != 1) continue;
        std::int64_t c = 0;
        for (int r : zero_rows) {
            if (c == k) break;
            // Only this loop looks for the query itself, since in a self query the data row of a
            // zero query is zero too.
            if (skip_self && r == i + 1) continue;
            indices[i + c * n] = r;
            distances[i + c * n] = 0.0;
            ++c;
        }
        for (int r : other_rows) {
            if (c == k) break;
            indices[i + c * n] = r;
            distances[i + c * n] = 1.0;
            ++c;
        }
        // With data_zero (1,0,1), k = 3 and query 1 skipping itself, the slots become row 3 at 0,
        // row 2 at 1, then NA at +Inf.
        for (; c < k; ++c) {
            indices[i + c * n] = kNaIndex;
            distances[i + c * n] = std::numeric_limits<double>::infinity();
        }
    }
}

}  // namespace vondrel
