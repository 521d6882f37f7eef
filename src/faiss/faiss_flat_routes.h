// The five exact Flat routes: three on double matrices (L2, inner product,
// inner product reported as one minus it) and two on matrix arguments read
// as float32 (rows transformed by the caller; or four metrics, normalising
// rows itself and repairing rows that normalise to zero). R-facing.
#pragma once

#include <Rcpp.h>

#include <string>

namespace vondrel {

SEXP faiss_flat_knn_impl(Rcpp::NumericMatrix data, Rcpp::NumericMatrix points, int k,
                         bool exclude_self, int n_threads);
SEXP faiss_flat_ip_knn_impl(Rcpp::NumericMatrix data, Rcpp::NumericMatrix points, int k,
                            bool exclude_self, int n_threads);
SEXP faiss_flat_normalized_ip_distance_knn_impl(Rcpp::NumericMatrix data,
                                                Rcpp::NumericMatrix points, int k,
                                                bool exclude_self, int n_threads);

SEXP faiss_flat_pretransformed_float32_knn_impl(SEXP data, SEXP points, int k, bool exclude_self,
                                                int n_threads, const std::string& distance_storage);
SEXP faiss_flat_float32_knn_impl(SEXP data, SEXP points, int k, bool exclude_self, int n_threads,
                                 const std::string& metric, const std::string& distance_storage);

}  // namespace vondrel
