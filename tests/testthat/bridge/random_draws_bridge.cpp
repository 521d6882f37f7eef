// Test-time bridge into the engines' random-number kit: draws from the kit
// next to the standard library's own distributions on the same seeds.
// Compiled against the package sources and linked against Vondrel.so by
// helper-engine-bridge.R; nothing here is part of the package.
#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "engines/random_draws.h"

namespace {

SEXP named_list(const std::vector<const char*>& names, const std::vector<SEXP>& values) {
    SEXP out = PROTECT(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(values.size())));
    SEXP nm = PROTECT(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(names.size())));
    for (std::size_t i = 0; i < values.size(); ++i) {
        SET_VECTOR_ELT(out, static_cast<R_xlen_t>(i), values[i]);
        SET_STRING_ELT(nm, static_cast<R_xlen_t>(i), Rf_mkChar(names[i]));
    }
    Rf_setAttrib(out, R_NamesSymbol, nm);
    UNPROTECT(2 + static_cast<int>(values.size()));
    return out;
}

SEXP doubles(const std::vector<double>& v) {
    SEXP out = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(v.size())));
    std::copy(v.begin(), v.end(), REAL(out));
    return out;
}

SEXP ints(const std::vector<std::int32_t>& v) {
    SEXP out = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(v.size())));
    std::copy(v.begin(), v.end(), INTEGER(out));
    return out;
}

}  // namespace

extern "C" {

// The kit's draws for one seed: raw outputs, uniform integers below each m,
// unit floats, normals, a shuffle of 0..n-1 and derived seeds.
SEXP bridge_kit_draws(SEXP seed_, SEXP m_, SEXP count_, SEXP n_) {
    const int seed = Rf_asInteger(seed_);
    const int count = Rf_asInteger(count_);
    std::vector<double> raw, below, unit, normal;
    {
        vondrel::RandomEngine g(vondrel::seed_bits(seed));
        for (int i = 0; i < count; ++i) raw.push_back(static_cast<double>(g()));
    }
    {
        vondrel::RandomEngine g(vondrel::seed_bits(seed));
        for (int i = 0; i < count; ++i)
            for (R_xlen_t j = 0; j < XLENGTH(m_); ++j)
                below.push_back(vondrel::uniform_below(g, static_cast<std::uint32_t>(REAL(m_)[j])));
    }
    {
        vondrel::RandomEngine g(vondrel::seed_bits(seed));
        for (int i = 0; i < count; ++i) unit.push_back(vondrel::uniform_unit_float(g));
    }
    {
        vondrel::RandomEngine g(vondrel::seed_bits(seed));
        vondrel::PolarNormal draw;
        for (int i = 0; i < count; ++i) normal.push_back(draw(g));
    }
    std::vector<std::int32_t> perm(static_cast<std::size_t>(Rf_asInteger(n_)));
    std::iota(perm.begin(), perm.end(), 0);
    {
        vondrel::RandomEngine g(vondrel::seed_bits(seed));
        vondrel::shuffle_positions(perm, g);
    }
    std::vector<double> derived;
    for (int i = 0; i < count; ++i) derived.push_back(vondrel::derived_seed(seed, static_cast<std::uint64_t>(i)));
    return named_list({"raw", "below", "unit", "normal", "shuffle", "derived"},
                      {doubles(raw), doubles(below), doubles(unit), doubles(normal), ints(perm), doubles(derived)});
}

// The same draws through the standard library's distributions, or NULL when
// the library is not libstdc++ (whose algorithms these are).
SEXP bridge_std_draws(SEXP seed_, SEXP m_, SEXP count_, SEXP n_) {
#ifdef __GLIBCXX__
    // The seed as an unsigned 32-bit value: negative numbers wrap.
    double v = Rf_asReal(seed_);
    if (v < 0) v += 4294967296.0;
    const std::uint32_t seed = static_cast<std::uint32_t>(v);
    const int count = Rf_asInteger(count_);
    std::vector<double> raw, below, unit, normal;
    {
        std::mt19937 g(seed);
        for (int i = 0; i < count; ++i) raw.push_back(static_cast<double>(g()));
    }
    {
        std::mt19937 g(seed);
        for (int i = 0; i < count; ++i)
            for (R_xlen_t j = 0; j < XLENGTH(m_); ++j) {
                std::uniform_int_distribution<std::uint32_t> u(0, static_cast<std::uint32_t>(REAL(m_)[j]) - 1);
                below.push_back(u(g));
            }
    }
    {
        std::mt19937 g(seed);
        for (int i = 0; i < count; ++i) unit.push_back(std::generate_canonical<float, 24>(g));
    }
    {
        std::mt19937 g(seed);
        std::normal_distribution<float> draw(0.0f, 1.0f);
        for (int i = 0; i < count; ++i) normal.push_back(draw(g));
    }
    std::vector<std::int32_t> perm(static_cast<std::size_t>(Rf_asInteger(n_)));
    std::iota(perm.begin(), perm.end(), 0);
    {
        std::mt19937 g(seed);
        std::shuffle(perm.begin(), perm.end(), g);
    }
    return named_list({"raw", "below", "unit", "normal", "shuffle"},
                      {doubles(raw), doubles(below), doubles(unit), doubles(normal), ints(perm)});
#else
    (void)seed_; (void)m_; (void)count_; (void)n_;
    return R_NilValue;
#endif
}

// The 10000th output of the generator under the default seed 5489.
SEXP bridge_mt_10000th(void) {
    vondrel::RandomEngine g(5489u);
    g.discard(9999);
    return Rf_ScalarReal(static_cast<double>(g()));
}

}  // extern "C"
