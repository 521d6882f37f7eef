// Test-time bridge: the batched key kernel against the one-at-a-time keys.
// Compiled against the package sources and linked against Vondrel.so by
// helper-engine-bridge.R; nothing here is part of the package.
#include <R.h>
#include <Rinternals.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "engines/float_keys.h"

extern "C" {

// data: row-major float values given as doubles (n x d); rows: 0-based.
// Keys of row 0 against rows, batched and one at a time, as a 2 x count
// matrix of float bit patterns.
SEXP bridge_keys_both(SEXP values, SEXP n_, SEXP d_, SEXP rows_, SEXP metric_) {
    const std::size_t n = static_cast<std::size_t>(Rf_asInteger(n_)), d = static_cast<std::size_t>(Rf_asInteger(d_));
    std::vector<float> data(n * d);
    for (std::size_t t = 0; t < n * d; ++t) data[t] = static_cast<float>(REAL(values)[t]);
    const std::size_t count = static_cast<std::size_t>(XLENGTH(rows_));
    std::vector<std::int32_t> rows(INTEGER(rows_), INTEGER(rows_) + count);
    const int metric = Rf_asInteger(metric_);
    std::vector<float> batched(count);
    vondrel::row_keys_many(data.data(), d, 0, rows.data(), count, metric, batched.data());
    SEXP out = PROTECT(Rf_allocMatrix(INTSXP, 2, static_cast<int>(count)));
    for (std::size_t t = 0; t < count; ++t) {
        const float single = vondrel::row_key(data.data(), d, 0, static_cast<std::size_t>(rows[t]), metric);
        std::memcpy(INTEGER(out) + 2 * t, &batched[t], 4);
        std::memcpy(INTEGER(out) + 2 * t + 1, &single, 4);
    }
    UNPROTECT(1);
    return out;
}

// Keys of the pairs (a[t], b[t]) through the pair kernel and one at a time,
// as a 2 x count matrix of float bit patterns.
SEXP bridge_pair_keys_both(SEXP values, SEXP n_, SEXP d_, SEXP a_, SEXP b_, SEXP metric_) {
    const std::size_t n = static_cast<std::size_t>(Rf_asInteger(n_)), d = static_cast<std::size_t>(Rf_asInteger(d_));
    std::vector<float> data(n * d);
    for (std::size_t t = 0; t < n * d; ++t) data[t] = static_cast<float>(REAL(values)[t]);
    const std::size_t count = static_cast<std::size_t>(XLENGTH(a_));
    const int metric = Rf_asInteger(metric_);
    std::vector<float> batched(count);
    vondrel::pair_keys_many(data.data(), d, INTEGER(a_), INTEGER(b_), count, metric, batched.data());
    SEXP out = PROTECT(Rf_allocMatrix(INTSXP, 2, static_cast<int>(count)));
    for (std::size_t t = 0; t < count; ++t) {
        const float single = vondrel::row_key(data.data(), d, static_cast<std::size_t>(INTEGER(a_)[t]),
                                              static_cast<std::size_t>(INTEGER(b_)[t]), metric);
        std::memcpy(INTEGER(out) + 2 * t, &batched[t], 4);
        std::memcpy(INTEGER(out) + 2 * t + 1, &single, 4);
    }
    UNPROTECT(1);
    return out;
}

// The widest key path of this processor and the one in use (0 scalar,
// 1 AVX2, 2 AVX-512).
SEXP bridge_key_paths(void) {
    SEXP out = PROTECT(Rf_allocVector(INTSXP, 2));
    INTEGER(out)[0] = static_cast<int>(vondrel::best_key_path());
    INTEGER(out)[1] = static_cast<int>(vondrel::active_key_path());
    UNPROTECT(1);
    return out;
}

}  // extern "C"
