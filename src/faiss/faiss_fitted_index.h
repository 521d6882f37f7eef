// Fitted FAISS index handles: an index of one of six kinds (flat, ivf, ivfpq,
// ivfpq_fastscan, nsg, nndescent) trained and filled once, searched many
// times with a per-call width and thread count. Plain functions of R values,
// called by the .Call fronts and the flat native callables. R's thread only.
#pragma once

#include <Rcpp.h>

#include <string>

namespace vondrel {

// Lower-cased kind with the aliases ivf_flat, ivf_pq and fastscan replaced.
std::string normalize_fitted_index_kind(const std::string& kind);

SEXP faiss_index_build_float32_impl(SEXP data, const std::string& kind, int nlist, int nprobe, int pq_m,
                                    int pq_nbits, int graph_degree, int search_width, int build_type,
                                    int n_iter, const std::string& metric,
                                    const std::string& distance_output_mode, int n_threads);

SEXP faiss_index_search_float32_impl(SEXP index, SEXP points, int k, bool exclude_self, int search_width,
                                     int n_threads, const std::string& distance_storage);

}  // namespace vondrel
