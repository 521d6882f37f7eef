// Bodies of the GPU and Metal native callables. Each converts its own
// arguments, as the .Call routines convert theirs, inside the envelope of the
// generated wrapper, then calls its route body.
#include <Rcpp.h>

#include <string>
#include <vector>

#include "faiss/faiss_gpu_bruteforce_probe.h"
#include "gpu/gpu_result_fields.h"
#include "gpu/gpu_route_bodies.h"
#include "gpu/tuned_gpu_route.h"

namespace g = vondrel::gpu;
using Rcpp::as;
using std::string;

namespace {

// Coerced as R coerces to integers; any other type is refused by Rcpp.
std::vector<int> device_list(SEXP ids) {
    // An NA id stays in the list as R's NA_INTEGER, the smallest int, and an empty vector gives an
    // empty list; judging the ids is left to the route body.
    Rcpp::IntegerVector v(ids);
    return std::vector<int>(v.begin(), v.end());
}

// The shape of x, read without converting it: its "dim", else for an S4
// object the "dim" of its Data slot. entries is -1 without a shape.
struct Shape {
    // Number of dimensions, so 2 for a matrix and 3 for a three-way array. columns stays 0 when
    // there are fewer than two.
    int entries = -1;
    double columns = 0;
};

// Lets the tuned call judge the input's shape without coercing or copying its values. A 100 x 20
// matrix gives entries 2 and columns 20; a plain vector gives entries -1 and columns 0.
Shape shape_of(SEXP x) {
    SEXP dim = Rf_getAttrib(x, R_DimSymbol);
    // S4 slots are stored as attributes, so Rf_getAttrib can fetch Data by name and gives NULL
    // when there is no such slot. An object with its own dim never gets this far.
    if (Rf_isNull(dim) && IS_S4_OBJECT(x)) {
        SEXP data = Rf_getAttrib(x, Rf_install("Data"));
        if (!Rf_isNull(data)) dim = Rf_getAttrib(data, R_DimSymbol);
    }
    Shape s;
    if (TYPEOF(dim) == INTSXP) {
        s.entries = Rf_length(dim);
        // NA_INTEGER would otherwise turn into a large negative column count; -1 marks the unknown
        // count instead. The real-valued branch below passes its second entry on as it is.
        if (s.entries >= 2) s.columns = INTEGER(dim)[1] == NA_INTEGER ? -1.0 : INTEGER(dim)[1];
    } else if (TYPEOF(dim) == REALSXP) {
        s.entries = Rf_length(dim);
        if (s.entries >= 2) s.columns = REAL(dim)[1];
    }
    return s;
}

}  // namespace

// Arguments are converted first, then the method name is checked, then the shape, and only then is
// a route chosen. That order decides which message a call with several bad arguments gets. The
// decoration at the end is reached only if the chosen body returns a result.
SEXP Vondrel_nn_cuda_tuned_gpu_call_body(SEXP x, SEXP k_, SEXP method_, SEXP metric_, SEXP include_self_,
                                         SEXP target_recall_) {
    const int k = as<int>(k_);
    const string method = as<string>(method_);
    const string metric = as<string>(metric_);
    const bool include_self = as<bool>(include_self_);
    const double target_recall = as<double>(target_recall_);

    // A null result means the name was not accepted. The resolved name, not the caller's spelling,
    // is what the route body receives.
    const char* resolved = g::resolve_tuned_gpu_method(method);
    if (resolved == nullptr) throw std::invalid_argument(g::kTunedGpuMethodMessage);
    const Shape shape = shape_of(x);
    // A null message means the shape is accepted, so the message pointer doubles as the test.
    if (const char* msg = g::tuned_gpu_shape_message(shape.entries, shape.columns)) {
        throw std::invalid_argument(msg);
    }
    // The choice depends on whether the FAISS probe answers true, on the metric and on the column
    // count; the route carries both the body to run and the label passed to it.
    const g::TunedGpuRoute route =
        g::choose_tuned_gpu_route(vondrel::faiss_gpu_bfknn_float32_gpu_available_impl(), metric, shape.columns);
    // x is passed as both data and points, which makes this a self search. The flag is inverted on
    // the way: include_self true becomes exclude_self false. The RObject keeps the result
    // protected until the decoration takes it.
    Rcpp::RObject result =
        route.body == g::GpuBody::faiss_gpu_bfknn_float32_gpu
            ? g::faiss_gpu_bfknn_float32_gpu_impl(x, x, k, !include_self, metric, route.label, resolved)
            : g::cuda_nn_float32_gpu_impl(x, x, k, !include_self, metric, route.label, resolved);
    return g::decorate_tuned_gpu_result(result, target_recall);
}

// The mode string decides the path inside the body: "gpu" goes on to the persistent index build
// with the euclidean metric, and other values go to the multi-GPU answer.
SEXP Vondrel_gpu_multi_knn_v1_body(SEXP x, SEXP k, SEXP method, SEXP device_ids, SEXP nlist, SEXP nprobe,
                                   SEXP flag, SEXP route_mode) {
    const int k_ = as<int>(k);
    const string method_ = as<string>(method);
    const std::vector<int> devices = device_list(device_ids);
    const int nlist_ = as<int>(nlist);
    const int nprobe_ = as<int>(nprobe);
    const bool flag_ = as<bool>(flag);
    const string mode = as<string>(route_mode);
    return g::faiss_gpu_multi_knn_impl(x, k_, method_, devices, nlist_, nprobe_, flag_, mode);
}

// Conversion errors come first here. The rules on the device count and the metric are kept in the
// route body, so two device ids pass this function and are refused there.
SEXP Vondrel_gpu_metric_ivf_knn_v1_body(SEXP x, SEXP k, SEXP metric, SEXP device_ids, SEXP nlist,
                                        SEXP nprobe) {
    const int k_ = as<int>(k);
    const string metric_ = as<string>(metric);
    const std::vector<int> devices = device_list(device_ids);
    const int nlist_ = as<int>(nlist);
    const int nprobe_ = as<int>(nprobe);
    return g::faiss_gpu_metric_ivf_knn_impl(x, k_, metric_, devices, nlist_, nprobe_);
}

// Both objects are passed on as they came, with no conversion.
SEXP Vondrel_gpu_knn_retain_data_v1_body(SEXP first, SEXP second) {
    return g::faiss_gpu_knn_retain_data_impl(first, second);
}

SEXP Vondrel_gpu_multi_query_knn_v1_body(SEXP x, SEXP query, SEXP k, SEXP method, SEXP device_ids, SEXP nlist,
                                         SEXP nprobe, SEXP flag, SEXP route_mode) {
    const int k_ = as<int>(k);
    const string method_ = as<string>(method);
    const std::vector<int> devices = device_list(device_ids);
    const int nlist_ = as<int>(nlist);
    const int nprobe_ = as<int>(nprobe);
    const bool flag_ = as<bool>(flag);
    const string mode = as<string>(route_mode);
    // The literal false is exclude_self: query rows are a set separate from x, so no neighbour is
    // dropped as the row itself.
    return g::faiss_gpu_multi_query_knn_impl(x, query, k_, false, method_, devices, nlist_, nprobe_, flag_, mode);
}

SEXP Vondrel_gpu_index_build_v1_body(SEXP x, SEXP k, SEXP method, SEXP device_ids, SEXP nlist, SEXP nprobe,
                                     SEXP flag) {
    const int k_ = as<int>(k);
    const string method_ = as<string>(method);
    const std::vector<int> devices = device_list(device_ids);
    const int nlist_ = as<int>(nlist);
    const int nprobe_ = as<int>(nprobe);
    const bool flag_ = as<bool>(flag);
    // The metric is fixed to euclidean here; the metric IVF callable is the one that reaches the
    // same build body with cosine or correlation.
    return g::faiss_gpu_index_build_impl(x, k_, method_, devices, nlist_, nprobe_, flag_, "euclidean");
}

// The index and query objects go through unconverted; only k and the storage name are turned into
// C++ values, before the body runs.
SEXP Vondrel_gpu_index_search_v1_body(SEXP index, SEXP query, SEXP k, SEXP distance_storage) {
    const int k_ = as<int>(k);
    const string storage = as<string>(distance_storage);
    return g::faiss_gpu_index_search_impl(index, query, k_, storage);
}

SEXP Vondrel_gpu_index_set_nprobe_v1_body(SEXP index, SEXP nprobe) {
    return g::faiss_gpu_index_set_nprobe_impl(index, as<int>(nprobe));
}

SEXP Vondrel_gpu_knn_sample_v1_body(SEXP gpu_result, SEXP rows) {
    // Real row numbers are coerced to integers in a new vector, so 2.0 arrives as 2, and the
    // temporary keeps that vector protected during the call.
    return g::cuda_gpu_knn_sample_to_host_impl(gpu_result, Rcpp::IntegerVector(rows));
}

// Tagging runs on the body's result, so it happens only when the body returns, and it needs a
// "method" element there to choose the tags.
SEXP Vondrel_metal_knn_v1_body(SEXP x, SEXP k, SEXP first, SEXP second, SEXP value) {
    const int k_ = as<int>(k);
    const string first_ = as<string>(first);
    const string second_ = as<string>(second);
    const double value_ = as<double>(value);
    return g::tag_metal_knn_result(g::vondrel_metal_knn_impl(x, k_, first_, second_, value_));
}

// Same path as the self search above, with a separate query object and its own route body.
SEXP Vondrel_metal_query_knn_v1_body(SEXP x, SEXP query, SEXP k, SEXP first, SEXP second, SEXP value) {
    const int k_ = as<int>(k);
    const string first_ = as<string>(first);
    const string second_ = as<string>(second);
    const double value_ = as<double>(value);
    return g::tag_metal_knn_result(g::vondrel_metal_query_knn_impl(x, query, k_, first_, second_, value_));
}
