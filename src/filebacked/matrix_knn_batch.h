// Exact streaming batch KNN: up to 10,000 query rows of one source against
// every row of a reference source read block by block, so that only the
// queries, one reference block and the per-query heaps are in memory.
// Euclidean distance; each pair's squared distance is the double sum of
// (x - q)^2 of the float values in column order, ties to the lower row.
#pragma once

#include <Rcpp.h>

namespace vondrel {

// The 22-element result list; devices must be R NULL (no CUDA here).
SEXP matrix_knn_batch_impl(SEXP query, SEXP reference, SEXP row_ids, SEXP k, SEXP backend, SEXP method,
                           SEXP block_rows, SEXP memory_limit, SEXP threads, SEXP exclude_self, SEXP devices);

}  // namespace vondrel
