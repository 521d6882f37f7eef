// The .Call fronts of the GPU routes. A front checks nothing: it hands its
// converted arguments to its body and returns the body's result. Bodies of
// one caller are rows of the stub table; those shared with the native
// callables are in gpu_route_bodies.h. The IVF query pilot's front is in
// ivf_query_pilot_routines.cpp.
#include <Rcpp.h>

#include <string>
#include <vector>

#include "gpu/gpu_reports.h"
#include "gpu/gpu_result_fields.h"
#include "gpu/gpu_route_bodies.h"
#include "gpu/gpu_stub_table.h"

using Rcpp::IntegerMatrix;
using Rcpp::IntegerVector;
using Rcpp::NumericMatrix;
using std::string;
namespace g = vondrel::gpu;
using g::GpuBody;

namespace {

// Declared noreturn so that a front with a SEXP result can consist of this call alone.
[[noreturn]] void body(GpuBody b) { g::stop_unavailable(b); }

// Takes a vector that is already converted, unlike the helper of the same name in the native
// callables, which starts from a raw SEXP.
std::vector<int> device_list(const IntegerVector& ids) { return std::vector<int>(ids.begin(), ids.end()); }

}  // namespace

// Reports.
bool cuda_available_cpp() { return g::cuda_is_available_impl(); }
// Returns a new string built from the constant JSON text. Its "available":false has to agree with
// the probe above, because both describe the same build.
string cuda_device_info_json_cpp() { return g::cuda_device_info_json_impl(); }
bool cuvs_available_cpp() { return g::cuvs_is_available_impl(); }
string cuvs_info_json_cpp() { return g::cuvs_info_json_impl(); }
// A probe answers with a plain false and does not raise an error, so it can be called before
// choosing a route; the route fronts below stop instead.
bool nn_metal_available_cpp() { return g::vondrel_metal_knn_available_impl(); }

// CUDA.
SEXP nn_cuda_cpp(NumericMatrix, NumericMatrix, int, bool) { body(GpuBody::cuda_nn); }
// The float32 fronts take SEXP where the double ones take NumericMatrix. A NumericMatrix parameter
// makes Rcpp coerce the input to doubles or reject it before the front is entered, while a SEXP
// reaches it untouched.
SEXP nn_cuda_float32_cpp(SEXP, SEXP, int, bool) { body(GpuBody::cuda_nn_float32); }
SEXP nn_cuda_float32_gpu_cpp(SEXP data, SEXP points, int k, bool exclude_self, string metric, string route,
                             string method) {
    // This body is shared with the tuned GPU call, which passes one object as both data and
    // points; here the two may differ.
    return g::cuda_nn_float32_gpu_impl(data, points, k, exclude_self, metric, route, method);
}
SEXP gpu_knn_to_host_cpp(SEXP) { body(GpuBody::cuda_gpu_knn_to_host); }
// The candidate rows come as an IntegerMatrix in both variants, so only the data argument differs
// between double and float32 input.
SEXP row_candidate_knn_cuda_cpp(NumericMatrix, IntegerMatrix, int, string, bool) {
    body(GpuBody::cuda_row_candidate_knn);
}
SEXP row_candidate_knn_cuda_float32_cpp(SEXP, IntegerMatrix, int, string) {
    body(GpuBody::cuda_row_candidate_knn_float32);
}
// The grid search has one matrix parameter, as it looks for neighbours within the same rows.
SEXP cuda_grid_self_knn_cpp(NumericMatrix, int, int, bool) { body(GpuBody::cuda_grid_self_knn); }
SEXP cuda_grid_self_knn_float32_cpp(SEXP, int, int, bool) { body(GpuBody::cuda_grid_self_knn_float32); }

// cuVS.
SEXP nn_cuvs_bruteforce_cpp(NumericMatrix, NumericMatrix, int, bool) { body(GpuBody::cuvs_bruteforce_knn); }
// Each precision has its own table row, so the double and float32 fronts of one method must name
// different GpuBody values.
SEXP nn_cuvs_bruteforce_float32_cpp(SEXP, SEXP, int, bool, string) {
    body(GpuBody::cuvs_bruteforce_float32_knn);
}
// Argument order matters in these long signatures: four consecutive ints convert into one another
// without a compiler warning, so a swapped pair would go unnoticed.
SEXP nn_cuvs_cagra_cpp(NumericMatrix, NumericMatrix, int, bool, int, int, int, int, string) {
    body(GpuBody::cuvs_cagra_knn);
}
SEXP nn_cuvs_cagra_float32_cpp(SEXP, SEXP, int, bool, int, int, int, int, string, string) {
    body(GpuBody::cuvs_cagra_float32_knn);
}
// The self variants take a single matrix and no exclude_self flag, unlike the CAGRA and HNSW
// fronts around them.
SEXP nn_cuvs_nndescent_self_cpp(NumericMatrix, int, int, int, int) { body(GpuBody::cuvs_nndescent_self_knn); }
SEXP nn_cuvs_nndescent_self_float32_cpp(SEXP, int, int, int, int, string) {
    body(GpuBody::cuvs_nndescent_self_float32_knn);
}
SEXP nn_cuvs_hnsw_cpp(NumericMatrix, NumericMatrix, int, bool, int, int, int, int, string) {
    body(GpuBody::cuvs_hnsw_knn);
}
SEXP nn_cuvs_hnsw_float32_cpp(SEXP, SEXP, int, bool, int, int, int, int, string, string) {
    body(GpuBody::cuvs_hnsw_float32_knn);
}
// Here the bool comes after the ints, while the CAGRA and HNSW fronts place it right after k;
// callers pass by position and must follow each signature.
SEXP nn_cuvs_ivf_flat_cpp(NumericMatrix, NumericMatrix, int, int, int, bool) { body(GpuBody::cuvs_ivf_flat_knn); }
SEXP nn_cuvs_ivf_flat_float32_cpp(SEXP, SEXP, int, int, int, bool, string) {
    body(GpuBody::cuvs_ivf_flat_float32_knn);
}
// Two more ints than the flat IVF front, so the two signatures cannot be interchanged.
SEXP nn_cuvs_ivf_pq_cpp(NumericMatrix, NumericMatrix, int, int, int, int, int, bool) {
    body(GpuBody::cuvs_ivf_pq_knn);
}
SEXP nn_cuvs_ivf_pq_float32_cpp(SEXP, SEXP, int, int, int, int, int, bool, string) {
    body(GpuBody::cuvs_ivf_pq_float32_knn);
}
// Build and search are separate entries with separate table rows, whereas the other IVF-PQ fronts
// take data and points in one call.
SEXP nn_cuvs_ivf_pq_index_build_float32_cpp(SEXP, int, int, int, int) {
    body(GpuBody::cuvs_ivf_pq_index_build_float32);
}
SEXP nn_cuvs_ivf_pq_index_search_float32_cpp(SEXP, SEXP, int, bool, int, bool, bool, string, string) {
    body(GpuBody::cuvs_ivf_pq_index_search_float32);
}
// The cuVS k-means body takes its sixth argument (the seed) as a signed
// 64-bit integer; this build's body reads none of them.
SEXP kmeans_cuvs_cpp(NumericMatrix, int, int, int, double, int, bool) { body(GpuBody::cuvs_kmeans); }

// FAISS GPU.
SEXP nn_faiss_gpu_flat_cpp(NumericMatrix data, NumericMatrix points, int k, bool exclude_self) {
    // Goes through a body function and not straight to the table, because this body is declared in
    // the shared header for more than one entry point.
    return g::faiss_gpu_flat_knn_impl(data, points, k, exclude_self);
}
// Inner product and the distance derived from normalized inner product are two rows, although
// their signatures are identical; the enum value is all that tells them apart.
SEXP nn_faiss_gpu_flat_ip_cpp(NumericMatrix, NumericMatrix, int, bool) { body(GpuBody::faiss_gpu_flat_ip_knn); }
SEXP nn_faiss_gpu_flat_normalized_ip_distance_cpp(NumericMatrix, NumericMatrix, int, bool) {
    body(GpuBody::faiss_gpu_flat_normalized_ip_distance_knn);
}
SEXP nn_faiss_gpu_flat_float32_cpp(SEXP, SEXP, int, bool, string, string, string) {
    body(GpuBody::faiss_gpu_flat_float32_knn);
}
SEXP nn_faiss_gpu_bfknn_float32_gpu_cpp(SEXP data, SEXP points, int k, bool exclude_self, string metric,
                                        string route, string method) {
    // The metric, route label and method name are passed through as given. The tuned call reaches
    // the same body with a label and method it has resolved itself.
    return g::faiss_gpu_bfknn_float32_gpu_impl(data, points, k, exclude_self, metric, route, method);
}
// The FAISS IVF fronts carry two strings before the bool, and the float32 variant adds one more
// after it.
SEXP nn_faiss_gpu_ivf_flat_cpp(NumericMatrix, NumericMatrix, int, int, int, string, string, bool) {
    body(GpuBody::faiss_gpu_ivf_flat_knn);
}
SEXP nn_faiss_gpu_ivf_flat_float32_cpp(SEXP, SEXP, int, int, int, string, string, bool, string) {
    body(GpuBody::faiss_gpu_ivf_flat_float32_knn);
}
SEXP nn_faiss_gpu_ivfpq_cpp(NumericMatrix, NumericMatrix, int, int, int, int, int, string, string, bool) {
    body(GpuBody::faiss_gpu_ivfpq_knn);
}
SEXP nn_faiss_gpu_ivfpq_float32_cpp(SEXP, SEXP, int, int, int, int, int, string, string, bool, string) {
    body(GpuBody::faiss_gpu_ivfpq_float32_knn);
}
SEXP nn_faiss_gpu_cagra_cpp(NumericMatrix, NumericMatrix, int, int, int, int, int, bool) {
    body(GpuBody::faiss_gpu_cagra_knn);
}
SEXP nn_faiss_gpu_cagra_float32_cpp(SEXP, SEXP, int, int, int, int, int, bool, string) {
    body(GpuBody::faiss_gpu_cagra_float32_knn);
}
// Same parameter types in the same order as the cuVS k-means front, with its own table row.
SEXP kmeans_faiss_gpu_cpp(NumericMatrix, int, int, int, double, int, bool) { body(GpuBody::faiss_gpu_kmeans); }
SEXP nn_faiss_gpu_multi_cpp(SEXP x, int k, string method, IntegerVector device_ids, int nlist, int nprobe,
                            bool flag, string route_mode) {
    // The ids are copied into a std::vector because the shared body works on plain C++ types. With
    // route_mode "gpu" the call ends in the index build body.
    return g::faiss_gpu_multi_knn_impl(x, k, method, device_list(device_ids), nlist, nprobe, flag, route_mode);
}
SEXP nn_faiss_gpu_multi_query_cpp(SEXP x, SEXP query, int k, string method, IntegerVector device_ids,
                                  int nlist, int nprobe, bool flag, string route_mode) {
    // exclude_self is fixed to false, as in the native callable for the same route; the two entry
    // points have to stay in step to give equal results.
    return g::faiss_gpu_multi_query_knn_impl(x, query, k, false, method, device_list(device_ids), nlist, nprobe,
                                             flag, route_mode);
}

// Metal.
SEXP nn_metal_cpp(SEXP x, int k, string first, string second, double value) {
    // The body runs first and the tags are derived from its result's "method" element. If the body
    // stops, its error is what the caller sees, not one from the tagging.
    return g::tag_metal_knn_result(g::vondrel_metal_knn_impl(x, k, first, second, value));
}
SEXP nn_metal_query_cpp(SEXP x, SEXP query, int k, string first, string second, double value) {
    // Uses the same tagging as the self search, so both kinds of Metal result carry the same set
    // of fields for a given method.
    return g::tag_metal_knn_result(g::vondrel_metal_query_knn_impl(x, query, k, first, second, value));
}
