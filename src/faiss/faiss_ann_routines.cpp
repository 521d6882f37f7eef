// Fronts of the one-shot ANN .Call routines: each hands its arguments
// unchanged to one route body and returns the body's result unchanged.
#include <Rcpp.h>

#include <string>

#include "faiss/faiss_ann_routes.h"

using Rcpp::NumericMatrix;

// Rcpp converts the R arguments before the body runs: a double matrix is wrapped without a copy,
// while an integer matrix is coerced into a new double one.
SEXP nn_faiss_ivf_cpp(NumericMatrix data, NumericMatrix points, int k, int nlist, int nprobe,
                      std::string metric, std::string mode, bool exclude_self, int n_threads) {
    // The strings are parameters held by value, so the const references given to the route stay
    // valid until it returns.
    return vondrel::faiss_ivf_knn_impl(data, points, k, nlist, nprobe, metric, mode, exclude_self,
                                       n_threads);
}

// With SEXP parameters Rcpp coerces neither matrix, so a float32 object reaches the route as R
// passed it.
SEXP nn_faiss_ivf_float32_cpp(SEXP data, SEXP points, int k, int nlist, int nprobe,
                              std::string metric, std::string mode, bool exclude_self,
                              int n_threads, std::string distance_storage) {
    // FaissFloat32RouteInput keeps distance_storage as a reference, which is why the string must
    // live in this frame for the whole call.
    return vondrel::faiss_ivf_float32_knn_impl(data, points, k, nlist, nprobe, metric, mode,
                                               exclude_self, n_threads, distance_storage);
}

// Five ints in a row follow the matrices, and the compiler cannot tell them apart: their order
// here must match the caller's and the route's.
SEXP nn_faiss_ivfpq_cpp(NumericMatrix data, NumericMatrix points, int k, int nlist, int nprobe,
                        int pq_m, int pq_nbits, std::string metric, std::string mode,
                        bool exclude_self, int n_threads) {
    // Nothing is checked or clamped at this level, so an out-of-range pq_m or pq_nbits arrives at
    // the route as given.
    return vondrel::faiss_ivfpq_knn_impl(data, points, k, nlist, nprobe, pq_m, pq_nbits, metric,
                                         mode, exclude_self, n_threads);
}

// Same order as the double routine up to n_threads; only distance_storage is added.
SEXP nn_faiss_ivfpq_float32_cpp(SEXP data, SEXP points, int k, int nlist, int nprobe, int pq_m,
                                int pq_nbits, std::string metric, std::string mode,
                                bool exclude_self, int n_threads, std::string distance_storage) {
    return vondrel::faiss_ivfpq_float32_knn_impl(data, points, k, nlist, nprobe, pq_m, pq_nbits,
                                                 metric, mode, exclude_self, n_threads,
                                                 distance_storage);
}

// refine_factor and bbs stand after the strings here, whereas the other PQ routines have all their
// tuning ints before them.
SEXP nn_faiss_ivfpq_fastscan_float32_cpp(SEXP data, SEXP points, int k, int nlist, int nprobe,
                                         int pq_m, std::string metric, std::string mode,
                                         int refine_factor, int bbs, bool exclude_self,
                                         int n_threads, std::string distance_storage) {
    // pq_m is followed directly by metric; adding a bit count here by analogy with IVFPQ would not
    // match the route's signature.
    return vondrel::faiss_ivfpq_fastscan_float32_knn_impl(data, points, k, nlist, nprobe, pq_m,
                                                          metric, mode, refine_factor, bbs,
                                                          exclude_self, n_threads,
                                                          distance_storage);
}

// m, ef_construction and ef_search are again interchangeable to the compiler, so a change of order
// must be made in the header and here together.
SEXP nn_faiss_hnsw_cpp(NumericMatrix data, NumericMatrix points, int k, int m,
                       int ef_construction, int ef_search, std::string metric, std::string mode,
                       bool exclude_self, int n_threads) {
    return vondrel::faiss_hnsw_knn_impl(data, points, k, m, ef_construction, ef_search, metric,
                                        mode, exclude_self, n_threads);
}

// Returns the route's SEXP directly, without allocating any R object of its own in between.
SEXP nn_faiss_hnsw_float32_cpp(SEXP data, SEXP points, int k, int m, int ef_construction,
                               int ef_search, std::string metric, std::string mode,
                               bool exclude_self, int n_threads, std::string distance_storage) {
    return vondrel::faiss_hnsw_float32_knn_impl(data, points, k, m, ef_construction, ef_search,
                                                metric, mode, exclude_self, n_threads,
                                                distance_storage);
}

// build_type travels as an int code, not as a name, and is passed on even when it is out of range.
SEXP nn_faiss_nsg_cpp(NumericMatrix data, NumericMatrix points, int k, int r, int search_l,
                      int build_type, std::string metric, std::string mode, bool exclude_self,
                      int n_threads) {
    return vondrel::faiss_nsg_knn_impl(data, points, k, r, search_l, build_type, metric, mode,
                                       exclude_self, n_threads);
}

// The float32 variant differs in the matrix type and the storage string; the graph parameters mean
// the same in both.
SEXP nn_faiss_nsg_float32_cpp(SEXP data, SEXP points, int k, int r, int search_l, int build_type,
                              std::string metric, std::string mode, bool exclude_self,
                              int n_threads, std::string distance_storage) {
    return vondrel::faiss_nsg_float32_knn_impl(data, points, k, r, search_l, build_type, metric,
                                               mode, exclude_self, n_threads, distance_storage);
}

// The third tuning int is search_l, preceded by n_iter, while the NSG routine has search_l second
// and build_type third.
SEXP nn_faiss_nndescent_cpp(NumericMatrix data, NumericMatrix points, int k, int graph_k,
                            int n_iter, int search_l, std::string metric, std::string mode,
                            bool exclude_self, int n_threads) {
    return vondrel::faiss_nndescent_knn_impl(data, points, k, graph_k, n_iter, search_l, metric,
                                             mode, exclude_self, n_threads);
}

// An exception from the route is not caught here, so its message is not altered at this level.
SEXP nn_faiss_nndescent_float32_cpp(SEXP data, SEXP points, int k, int graph_k, int n_iter,
                                    int search_l, std::string metric, std::string mode,
                                    bool exclude_self, int n_threads,
                                    std::string distance_storage) {
    return vondrel::faiss_nndescent_float32_knn_impl(data, points, k, graph_k, n_iter, search_l,
                                                     metric, mode, exclude_self, n_threads,
                                                     distance_storage);
}
