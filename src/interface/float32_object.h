// Builds the system's row-major float32 objects: S4 class "float32" whose
// Data is an integer matrix of float bit patterns stored row by row, marked
// Vondrel_row_major_float32 = TRUE. R errors raised while creating the
// object (package or class missing) are carried out as exceptions first.
#pragma once

#include <Rcpp.h>

#include <string>

namespace vondrel {

// A nrow x ncol integer matrix whose storage holds the floats.
Rcpp::IntegerMatrix new_float32_payload(int nrow, int ncol);
inline float* float_storage(Rcpp::IntegerMatrix& payload) {
    return reinterpret_cast<float*>(payload.begin());
}

// Wraps a row-major payload; fingerprint is set only when not empty.
Rcpp::RObject make_row_major_float32_object(Rcpp::IntegerMatrix payload, const std::string& metric_transform,
                                   const std::string& fingerprint = std::string());

}  // namespace vondrel
