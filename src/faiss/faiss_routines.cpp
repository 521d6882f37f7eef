// Fronts of the FAISS .Call routines: each hands its arguments unchanged to
// one route body and returns the body's result unchanged.
#include <Rcpp.h>

#include <string>

#include "faiss/faiss_flat_routes.h"
#include "faiss/faiss_info.h"
#include "faiss/faiss_kmeans_impl.h"

using Rcpp::NumericMatrix;

// The body decides availability; this front takes no arguments and touches no R objects.
bool faiss_available_cpp() { return vondrel::faiss_is_available_impl(); }

std::string faiss_info_json_cpp() { return vondrel::faiss_info_json_impl(); }

// Rcpp wraps a double matrix without copying but coerces an integer matrix into a new double one.
// One integer matrix passed as both data and points therefore reaches the body as two separate
// copies.
SEXP nn_faiss_flat_cpp(NumericMatrix data, NumericMatrix points, int k, bool exclude_self,
                       int n_threads) {
    return vondrel::faiss_flat_knn_impl(data, points, k, exclude_self, n_threads);
}

SEXP nn_faiss_flat_ip_cpp(NumericMatrix data, NumericMatrix points, int k, bool exclude_self,
                          int n_threads) {
    return vondrel::faiss_flat_ip_knn_impl(data, points, k, exclude_self, n_threads);
}

SEXP nn_faiss_flat_normalized_ip_distance_cpp(NumericMatrix data, NumericMatrix points, int k,
                                              bool exclude_self, int n_threads) {
    return vondrel::faiss_flat_normalized_ip_distance_knn_impl(data, points, k, exclude_self,
                                                               n_threads);
}

// data and points stay SEXP because a float32 object is not a numeric matrix and would not survive
// conversion to NumericMatrix. metric and distance_storage pass through unparsed, so a bad value
// is not reported here.
SEXP nn_faiss_flat_float32_cpp(SEXP data, SEXP points, int k, bool exclude_self, int n_threads,
                               std::string metric, std::string distance_storage) {
    return vondrel::faiss_flat_float32_knn_impl(data, points, k, exclude_self, n_threads, metric,
                                                distance_storage);
}

// Takes no metric argument, unlike the float32 front above; the inputs again stay SEXP so that
// their storage reaches the body untouched.
SEXP nn_faiss_flat_pretransformed_float32_cpp(SEXP data, SEXP points, int k, bool exclude_self,
                                              int n_threads, std::string distance_storage) {
    return vondrel::faiss_flat_pretransformed_float32_knn_impl(data, points, k, exclude_self,
                                                               n_threads, distance_storage);
}

// The integer arguments centers, max_iter, n_init, seed and n_threads would swap silently if
// reordered, so keep their order equal to the body's.
SEXP kmeans_faiss_cpp(NumericMatrix data, int centers, int max_iter, int n_init, double tol,
                      int seed, int n_threads, bool kmeans_plus_plus) {
    return vondrel::faiss_kmeans_impl(data, centers, max_iter, n_init, tol, seed, n_threads,
                                      kmeans_plus_plus);
}
