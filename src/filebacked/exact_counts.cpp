/*
 * Turns doubles into 64-bit counts through one shared test, so the cast runs only on whole values
 * in range.
 */
#include "filebacked/exact_counts.h"

#include <cmath>
#include <stdexcept>

namespace vondrel {
namespace {

bool exact_count(double v, double lower) {
    // The upper bound also keeps the callers' casts defined: 2.5 fails the floor test, 2^53 the
    // last one.
    return std::isfinite(v) && v >= lower && v == std::floor(v) && v <= kMaxExactCount;
}

}  // namespace

std::uint64_t exact_positive_integer(SEXP value, const std::string& name) {
    const double v = Rcpp::as<double>(value);
    if (!exact_count(v, 1.0)) throw std::invalid_argument(name + " must be an exact positive integer");
    return static_cast<std::uint64_t>(v);
}

std::uint64_t exact_nonnegative_integer(double value, const std::string& name) {
    if (!exact_count(value, 0.0)) throw std::invalid_argument(name + " must be an exact nonnegative integer.");
    return static_cast<std::uint64_t>(value);
}

}  // namespace vondrel
