// Result matrices allocated so that an R allocation failure unwinds the
// native frames (thread-count scope, buffers) before R sees the error.
#pragma once

#include <Rcpp.h>

namespace vondrel {

inline Rcpp::IntegerMatrix allocate_integer_matrix(int nrow, int ncol) {
    return Rcpp::IntegerMatrix(Rcpp::unwindProtect([&]() { return Rf_allocMatrix(INTSXP, nrow, ncol); }));
}

inline Rcpp::NumericMatrix allocate_double_matrix(int nrow, int ncol) {
    return Rcpp::NumericMatrix(Rcpp::unwindProtect([&]() { return Rf_allocMatrix(REALSXP, nrow, ncol); }));
}

}  // namespace vondrel
