// Reads matrix arguments (R double matrices and float32 objects) into the
// FAISS float32 view. R-facing: call on R's thread only. Failures throw
// std::invalid_argument / std::length_error with the adapter's messages,
// `name` ("data", "points", "query") in place of %s.
#pragma once

#include <Rcpp.h>

#include <string>
#include <utility>

#include "faiss/faiss_float32_view.h"

namespace vondrel {

// (nrow, ncol) from the "dim" of x, else, for an S4 object, of its Data slot.
// Throws "%s must be a two-dimensional numeric or float32 matrix" when there
// is no two-element dim and "%s must have at least one row and one column"
// for a dimension below 1.
std::pair<int, int> faiss_input_dims(SEXP x, const std::string& name);

// Refuses dimensions beyond R's vector limits and a payload whose length does
// not match them (an object without a Data slot is left to the view's checks).
void faiss_check_payload_holds_dims(SEXP x, std::pair<int, int> dims, const std::string& name);

// The view of x. For "cosine" and "correlation" a double payload is
// normalised while converting (zero_rows filled); a float32 payload never is
// (see normalize_faiss_float32_view). n_threads governs the copy loops.
FaissFloat32View make_faiss_float32_view(SEXP x, const std::string& name,
                                         const std::string& metric, int n_threads);

// True when the double points are the data: the same rows and columns at the
// same payload address (the data rows then serve as queries). Matrix
// arguments of the float32 routes are the data only as the same R object.
bool faiss_points_are_data(const Rcpp::NumericMatrix& data, const Rcpp::NumericMatrix& points);

// faiss_finite_float_copy of an R double matrix.
void faiss_finite_float_copy(const Rcpp::NumericMatrix& x, std::vector<float>& out, int n_threads);

}  // namespace vondrel
