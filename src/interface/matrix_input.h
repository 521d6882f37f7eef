// Readers of matrix arguments: the only way native code reads a matrix that
// R passed in. A matrix argument is an R double matrix or a float32 S4 object
// (slot Data: integer bit patterns, raw bytes or doubles; shape from the
// object's "dim", else from that of Data). Integer and raw payloads are
// row-major when the object's Vondrel_row_major_float32 attribute reads as
// TRUE; doubles are always column-major.
//
// `name` is the argument's name as the caller's R function knows it ("x",
// "data", "points"); it replaces "%s" in the messages. Failures throw
// std::invalid_argument (std::length_error for the size limits), which the
// call envelope turns into R errors. Call on R's thread only.
//
// Typical route (glue file):
//   RowMajorFloat32View data = make_row_major_float32_view(data_sexp, "data");
//   run_engine(data.data, data.nrow, data.ncol, ...);   // plain C++, any thread
//   NamedList out; ...; add_float32_input_diagnostics(out, data);
#pragma once

#include <Rcpp.h>

#include <string>

#include "interface/matrix_views.h"
#include "interface/named_list.h"

namespace vondrel {

// No copy, no finiteness check; honours the row-major marker.
MatrixInputView make_matrix_input_view(SEXP x, const std::string& name);

// Row-major floats; copies only when the payload is not usable in place, and
// refuses values that are not finite (before or after narrowing).
RowMajorFloat32View make_row_major_float32_view(SEXP x, const std::string& name);

// True when x carries the row-major marker (read as an R logical, exactly TRUE).
bool has_row_major_marker(SEXP x);

// Appends input_type "float32", input_layout, input_owns_data and
// float32_compatibility_conversion to a route's diagnostics.
void add_float32_input_diagnostics(NamedList& out, const RowMajorFloat32View& view);

}  // namespace vondrel
