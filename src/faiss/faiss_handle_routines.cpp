// Fronts of the FAISS index-handle .Call routines: each hands its arguments
// unchanged to one handle operation and returns its result unchanged.
#include <Rcpp.h>

#include <string>

#include "faiss/faiss_fitted_index.h"
#include "faiss/faiss_hnsw_index.h"

// The thread count goes on as the caller gave it; the implementation resolves it and records both
// the requested and the applied number on the handle.
SEXP nn_faiss_hnsw_index_build_float32_cpp(SEXP data, int m, int ef_construction, int ef_search,
                                           std::string metric, std::string mode, int n_threads) {
    return vondrel::faiss_hnsw_index_build_float32_impl(data, m, ef_construction, ef_search, metric, mode,
                                                        n_threads);
}

// Nothing is caught here, so the exceptions that the search throws for a bad k, a column mismatch
// or a FAISS failure pass through to the caller.
SEXP nn_faiss_hnsw_index_search_float32_cpp(SEXP index, SEXP points, int k, bool exclude_self, int ef_search,
                                            int n_threads, std::string distance_storage) {
    return vondrel::faiss_hnsw_index_search_float32_impl(index, points, k, exclude_self, ef_search, n_threads,
                                                         distance_storage);
}

// Eight ints in a row, from nlist to n_iter, are forwarded by position, so a swapped pair would
// compile without complaint.
SEXP nn_faiss_index_build_float32_cpp(SEXP data, std::string kind, int nlist, int nprobe, int pq_m, int pq_nbits,
                                      int graph_degree, int search_width, int build_type, int n_iter,
                                      std::string metric, std::string mode, int max_threads) {
    return vondrel::faiss_index_build_float32_impl(data, kind, nlist, nprobe, pq_m, pq_nbits, graph_degree,
                                                   search_width, build_type, n_iter, metric, mode, max_threads);
}

// The parameter types match those of the HNSW search exactly, so the compiler cannot tell a call
// to the wrong one.
SEXP nn_faiss_index_search_float32_cpp(SEXP index, SEXP points, int k, bool exclude_self, int search_width,
                                       int n_threads, std::string distance_storage) {
    return vondrel::faiss_index_search_float32_impl(index, points, k, exclude_self, search_width, n_threads,
                                                    distance_storage);
}
