// GPU route bodies reached from more than one entry point (fronts, native
// callables, the IVF query pilot, the tuned GPU call). In this build each
// answers with its row of the stub table; bodies with one caller are only
// rows of that table.
#pragma once

#include <Rcpp.h>

#include <string>
#include <vector>

namespace vondrel {
namespace gpu {

SEXP faiss_gpu_flat_knn_impl(Rcpp::NumericMatrix data, Rcpp::NumericMatrix points, int k, bool exclude_self);
SEXP faiss_gpu_bfknn_float32_gpu_impl(SEXP data, SEXP points, int k, bool exclude_self,
                                      const std::string& metric, const std::string& route,
                                      const std::string& method);
SEXP cuda_nn_float32_gpu_impl(SEXP data, SEXP points, int k, bool exclude_self, const std::string& metric,
                              const std::string& route, const std::string& method);

// Multi-GPU KNN; route_mode "gpu" runs the persistent GPU index instead.
SEXP faiss_gpu_multi_knn_impl(SEXP x, int k, const std::string& method, const std::vector<int>& device_ids,
                              int nlist, int nprobe, bool flag, const std::string& route_mode);
SEXP faiss_gpu_multi_query_knn_impl(SEXP x, SEXP query, int k, bool exclude_self, const std::string& method,
                                    const std::vector<int>& device_ids, int nlist, int nprobe, bool flag,
                                    const std::string& route_mode);
// GPU-resident cosine and correlation IVF on one device.
SEXP faiss_gpu_metric_ivf_knn_impl(SEXP x, int k, const std::string& metric,
                                   const std::vector<int>& device_ids, int nlist, int nprobe);

// The persistent GPU index: build returns the index object whose element
// "pointer" the other two take.
SEXP faiss_gpu_index_build_impl(SEXP x, int k, const std::string& method, const std::vector<int>& device_ids,
                                int nlist, int nprobe, bool flag, const std::string& metric);
SEXP faiss_gpu_index_set_nprobe_impl(SEXP index, int nprobe);
SEXP faiss_gpu_index_search_impl(SEXP index, SEXP query, int k, const std::string& distance_storage);

SEXP faiss_gpu_knn_retain_data_impl(SEXP first, SEXP second);
SEXP cuda_gpu_knn_sample_to_host_impl(SEXP gpu_result, Rcpp::IntegerVector rows);

SEXP vondrel_metal_knn_impl(SEXP x, int k, const std::string& first, const std::string& second, double value);
SEXP vondrel_metal_query_knn_impl(SEXP x, SEXP query, int k, const std::string& first,
                                  const std::string& second, double value);

}  // namespace gpu
}  // namespace vondrel
