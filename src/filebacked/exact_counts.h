// Exact-count converters of the file-backed operations: the integer settings
// of their descriptors and setting lists are doubles that must hold an exact
// count. Calling thread only.
#pragma once

#include <Rcpp.h>

#include <cstdint>
#include <string>

namespace vondrel {

// Largest count a double holds exactly (2^53 - 1).
constexpr double kMaxExactCount = 9007199254740991.0;

// One numeric value (Rcpp's scalar conversion) that is a whole number in
// [1, 2^53 - 1]; otherwise "<name> must be an exact positive integer".
std::uint64_t exact_positive_integer(SEXP value, const std::string& name);

// A whole number in [0, 2^53 - 1] (-0 passes); otherwise
// "<name> must be an exact nonnegative integer.".
std::uint64_t exact_nonnegative_integer(double value, const std::string& name);

}  // namespace vondrel
