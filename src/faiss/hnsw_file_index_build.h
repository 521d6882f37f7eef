// HNSW index handle built from a row file ("f32", "fbin" or a view of one)
// read a bounded number of rows at a time. R-facing: R's thread only (the
// interrupt poll between reads needs it).
#pragma once

#include <Rcpp.h>

namespace vondrel {

SEXP faiss_hnsw_file_index_build_impl(SEXP source, int m, int ef_construction, int n_threads, int chunk_rows);

}  // namespace vondrel
