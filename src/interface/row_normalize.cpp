/*
 * Checks every value before writing any, so a row that throws stays unchanged; {3e200, 4e200} then
 * scales to {0.75, 1} and, divided by its norm 1.25, ends as {0.6, 0.8}.
 */
#include "interface/row_normalize.h"

#include <cmath>
#include <stdexcept>

namespace vondrel {

bool normalize_row(double* v, std::int64_t ncol, bool center) {
    double m = 0.0;
    bool constant = true;
    for (std::int64_t j = 0; j < ncol; ++j) {
        if (!std::isfinite(v[j])) throw std::invalid_argument("metric normalization requires finite values");
        m = std::fmax(m, std::fabs(v[j]));
        if (v[j] != v[0]) constant = false;
    }
    // Constancy is judged on the raw values, because a rounded mean could leave tiny residues that
    // the norm would blow up to unit length. An empty row also counts as zero.
    bool zero = m == 0.0 || (center && constant);
    if (!zero) {
        for (std::int64_t j = 0; j < ncol; ++j) v[j] /= m;
        if (center) {
            double sum = 0.0;
            for (std::int64_t j = 0; j < ncol; ++j) sum += v[j];
            const double mean = sum / static_cast<double>(ncol);
            for (std::int64_t j = 0; j < ncol; ++j) v[j] -= mean;
        }
        double ss = 0.0;
        for (std::int64_t j = 0; j < ncol; ++j) ss += v[j] * v[j];
        const double norm = std::sqrt(ss);
        if (norm == 0.0) {
            zero = true;
        } else {
            for (std::int64_t j = 0; j < ncol; ++j) v[j] /= norm;
        }
    }
    if (zero) {
        for (std::int64_t j = 0; j < ncol; ++j) v[j] = 0.0;
    }
    return zero;
}

}  // namespace vondrel
