/*
 * Ends GPU route calls with the answer of their stub-table row, after the few decisions that do
 * not need a device. Two bodies do more than that: the multi-GPU body picks between two routes by
 * mode, and the metric IVF body checks its arguments, then both can hand over to the index build
 * body. stop_unavailable does not return, which is why these functions have no return statement
 * after it.
 */
#include "gpu/gpu_route_bodies.h"

#include <stdexcept>

#include "gpu/gpu_stub_table.h"

namespace vondrel {
namespace gpu {

// Parameters are unnamed because the body reads none of them; the signature still has to match the
// header used by the fronts.
SEXP faiss_gpu_flat_knn_impl(Rcpp::NumericMatrix, Rcpp::NumericMatrix, int, bool) {
    stop_unavailable(GpuBody::faiss_gpu_flat_knn);
}
SEXP faiss_gpu_bfknn_float32_gpu_impl(SEXP, SEXP, int, bool, const std::string&, const std::string&,
                                      const std::string&) {
    stop_unavailable(GpuBody::faiss_gpu_bfknn_float32_gpu);
}
SEXP cuda_nn_float32_gpu_impl(SEXP, SEXP, int, bool, const std::string&, const std::string&,
                              const std::string&) {
    stop_unavailable(GpuBody::cuda_nn_float32_gpu);
}

SEXP faiss_gpu_multi_knn_impl(SEXP x, int k, const std::string& method, const std::vector<int>& device_ids,
                              int nlist, int nprobe, bool flag, const std::string& route_mode) {
    // The comparison is exact, so "GPU" or an empty string takes the multi-GPU answer below.
    if (route_mode == "gpu") {
        return faiss_gpu_index_build_impl(x, k, method, device_ids, nlist, nprobe, flag, "euclidean");
    }
    // The multi-GPU route; it shares the multi-query body's answer.
    stop_unavailable(GpuBody::faiss_gpu_multi_query_knn);
}

SEXP faiss_gpu_multi_query_knn_impl(SEXP, SEXP, int, bool, const std::string&, const std::vector<int>&, int,
                                    int, bool, const std::string&) {
    stop_unavailable(GpuBody::faiss_gpu_multi_query_knn);
}

SEXP faiss_gpu_metric_ivf_knn_impl(SEXP x, int k, const std::string& metric,
                                   const std::vector<int>& device_ids, int nlist, int nprobe) {
    // An empty list and a list of two are both refused, and this is tested before the metric, so a
    // call wrong in both gets the device message.
    if (device_ids.size() != 1) throw std::invalid_argument("GPU-resident metric IVF requires one selected GPU.");
    if (metric != "cosine" && metric != "correlation") {
        throw std::invalid_argument("GPU-resident metric IVF requires cosine or correlation.");
    }
    // The method is fixed to "ivf" and the flag to false; the metric is the only choice the caller
    // has in the build.
    return faiss_gpu_index_build_impl(x, k, "ivf", device_ids, nlist, nprobe, false, metric);
}

// Shared end point of the native build callable, the multi-GPU body in "gpu" mode and the metric
// IVF body, so its row answers for all three.
SEXP faiss_gpu_index_build_impl(SEXP, int, const std::string&, const std::vector<int>&, int, int, bool,
                                const std::string&) {
    stop_unavailable(GpuBody::faiss_gpu_index_build);
}
SEXP faiss_gpu_index_set_nprobe_impl(SEXP, int) { stop_unavailable(GpuBody::faiss_gpu_index_set_nprobe); }
SEXP faiss_gpu_index_search_impl(SEXP, SEXP, int, const std::string&) {
    stop_unavailable(GpuBody::faiss_gpu_index_search);
}

SEXP faiss_gpu_knn_retain_data_impl(SEXP, SEXP) { stop_unavailable(GpuBody::faiss_gpu_knn_retain_data); }
SEXP cuda_gpu_knn_sample_to_host_impl(SEXP, Rcpp::IntegerVector) {
    stop_unavailable(GpuBody::cuda_gpu_knn_sample_to_host);
}

// Control leaves here by the stop, so the tagging wrapped around this call by its callers does not
// run.
SEXP vondrel_metal_knn_impl(SEXP, int, const std::string&, const std::string&, double) {
    stop_unavailable(GpuBody::vondrel_metal_knn);
}
SEXP vondrel_metal_query_knn_impl(SEXP, SEXP, int, const std::string&, const std::string&, double) {
    stop_unavailable(GpuBody::vondrel_metal_query_knn);
}

}  // namespace gpu
}  // namespace vondrel
