// The one-shot ANN routes: each builds one approximate FAISS index for the
// call (parameters clamped by faiss_ann_clamps.h), hands it to a search
// driver and appends its parameter report. Double routes take R double
// matrices; float32 routes take matrix arguments (double matrices or
// float32 objects). R-facing: R's thread only.
#pragma once

#include <Rcpp.h>

#include <string>

namespace vondrel {

// As in the routes below, points holds the queries that are searched against data. nlist and
// nprobe are neighbouring ints, so swapping them at a call compiles without a warning and silently
// changes the search.
SEXP faiss_ivf_knn_impl(Rcpp::NumericMatrix data, Rcpp::NumericMatrix points, int k, int nlist,
                        int nprobe, const std::string& metric, const std::string& mode,
                        bool exclude_self, int n_threads);
// Takes plain SEXPs because a NumericMatrix parameter could not carry a float32 object.
// distance_storage comes last, so the order of the shared arguments matches the double route.
SEXP faiss_ivf_float32_knn_impl(SEXP data, SEXP points, int k, int nlist, int nprobe,
                                const std::string& metric, const std::string& mode,
                                bool exclude_self, int n_threads,
                                const std::string& distance_storage);

// pq_m and pq_nbits together fix the code size: 8 sub-codes of 8 bits make 64 bits per row, before
// clamping.
SEXP faiss_ivfpq_knn_impl(Rcpp::NumericMatrix data, Rcpp::NumericMatrix points, int k, int nlist,
                          int nprobe, int pq_m, int pq_nbits, const std::string& metric,
                          const std::string& mode, bool exclude_self, int n_threads);
// Both PQ parameters stay in the caller's hands here, unlike in the FastScan route below.
SEXP faiss_ivfpq_float32_knn_impl(SEXP data, SEXP points, int k, int nlist, int nprobe, int pq_m,
                                  int pq_nbits, const std::string& metric, const std::string& mode,
                                  bool exclude_self, int n_threads,
                                  const std::string& distance_storage);

// There is no pq_nbits because FastScan works on 4-bit codes. refine_factor and bbs follow the two
// strings, so the argument order is not that of the IVFPQ routes.
SEXP faiss_ivfpq_fastscan_float32_knn_impl(SEXP data, SEXP points, int k, int nlist, int nprobe,
                                           int pq_m, const std::string& metric,
                                           const std::string& mode, int refine_factor, int bbs,
                                           bool exclude_self, int n_threads,
                                           const std::string& distance_storage);

// ef_construction sizes the candidate list while the graph is built and ef_search the one used per
// query; larger values cost time and tend to raise recall.
SEXP faiss_hnsw_knn_impl(Rcpp::NumericMatrix data, Rcpp::NumericMatrix points, int k, int m,
                         int ef_construction, int ef_search, const std::string& metric,
                         const std::string& mode, bool exclude_self, int n_threads);
SEXP faiss_hnsw_float32_knn_impl(SEXP data, SEXP points, int k, int m, int ef_construction,
                                 int ef_search, const std::string& metric, const std::string& mode,
                                 bool exclude_self, int n_threads,
                                 const std::string& distance_storage);

// build_type chooses how the starting k-NN graph is made. The size of that graph is not an
// argument, so the route has to derive it.
SEXP faiss_nsg_knn_impl(Rcpp::NumericMatrix data, Rcpp::NumericMatrix points, int k, int r,
                        int search_l, int build_type, const std::string& metric,
                        const std::string& mode, bool exclude_self, int n_threads);
SEXP faiss_nsg_float32_knn_impl(SEXP data, SEXP points, int k, int r, int search_l,
                                int build_type, const std::string& metric, const std::string& mode,
                                bool exclude_self, int n_threads,
                                const std::string& distance_storage);

// graph_k is the neighbour count of the graph and n_iter bounds the rounds that improve it;
// search_l matters only when querying.
SEXP faiss_nndescent_knn_impl(Rcpp::NumericMatrix data, Rcpp::NumericMatrix points, int k,
                              int graph_k, int n_iter, int search_l, const std::string& metric,
                              const std::string& mode, bool exclude_self, int n_threads);
SEXP faiss_nndescent_float32_knn_impl(SEXP data, SEXP points, int k, int graph_k, int n_iter,
                                      int search_l, const std::string& metric,
                                      const std::string& mode, bool exclude_self, int n_threads,
                                      const std::string& distance_storage);

}  // namespace vondrel
