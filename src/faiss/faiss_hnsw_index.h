// HNSW index handles: build from a matrix argument, search with a per-call
// efSearch, save to and load from FAISS index files. Plain functions of R
// values, called by the .Call fronts and by the native callables. R's thread
// only; failures throw with the messages the callers turn into R errors.
#pragma once

#include <Rcpp.h>

#include <string>

namespace vondrel {

SEXP faiss_hnsw_index_build_float32_impl(SEXP data, int m, int ef_construction, int ef_search,
                                         const std::string& metric,
                                         const std::string& distance_output_mode, int n_threads);

SEXP faiss_hnsw_index_search_float32_impl(SEXP index, SEXP points, int k, bool exclude_self,
                                          int ef_search, int n_threads,
                                          const std::string& distance_storage);

// path: a single string, not NA and not empty (the file is replaced only
// after a complete write).
void faiss_hnsw_index_save_impl(SEXP index, SEXP path);

SEXP faiss_hnsw_index_load_impl(SEXP path, int n_threads);

}  // namespace vondrel
