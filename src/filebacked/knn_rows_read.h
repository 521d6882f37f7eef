// Bounded reads of KNN graph files: a pair of headerless little-endian
// files of rows x k uint32 1-based neighbour numbers and rows x k float
// distances, row-major.
#pragma once

#include <Rcpp.h>

namespace vondrel {

// settings: a list (a non-list goes through as.list) with indices_path,
// distances_path, n_rows, n_reference, first_row, k, count, max_bytes.
// Returns indices, distances (count x k), provider, backend_used, method.
SEXP knn_rows_read_impl(SEXP settings);

}  // namespace vondrel
