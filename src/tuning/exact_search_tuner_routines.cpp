// .Call glue of the six exact-search tuners: convert, tune, build the list.
#include <Rcpp.h>

#include <string>

#include "interface/named_list.h"
#include "tuning/exact_search_tuner.h"
#include "tuning/tuner_result_fields.h"

using vondrel::tuning::ExactFamily;

namespace {

// Common body of the exported functions, which differ only in the family they pass. The family
// fixes the tables and heuristics inside the tuner, and through t.cuda also the names in the list.
SEXP exact_search_tuning_list(ExactFamily family, int n, int p, int k, const std::string& metric,
                              double target_recall) {
    const auto t = vondrel::tuning::tune_exact_search(family, n, p, k, metric, target_recall);
    vondrel::NamedList out;
    vondrel::tuning::TunerListLayout layout;
    // The three options match what the tuner put into `fields`: a metric-aware result with backend
    // and method, for exact recall.
    layout.exact_recall = layout.metric_aware = layout.backend_method = true;
    vondrel::tuning::add_tuner_result_fields(out, t.fields, layout);
    out.add_int("recommended_n_threads", t.recommended_n_threads);
    // The same member is reported under a name that depends on the device, so R code must look for
    // the right one. cuda_flat yields faiss_gpu_query_batch_size plus the reuse flag, while
    // cpu_flat yields only faiss_query_batch_size.
    if (t.cuda) {
        out.add_int("faiss_gpu_query_batch_size", t.query_batch_size)
            .add_bool("faiss_gpu_reuse_resources", t.faiss_gpu_reuse_resources);
    } else {
        out.add_int("faiss_query_batch_size", t.query_batch_size);
    }
    // Present for both devices, though the tuner sets it to false for CUDA.
    out.add_bool("cache_fitted_indexes", t.cache_fitted_indexes)
        .add_string("recommended_output", t.recommended_output)
        .add_string("result_backend", t.result_backend)
        .add_string("resolved_backend", t.resolved_backend)
        .add_string("distance_type", t.distance_type)
        .add_string("input_type", t.input_type)
        .add_string("input_layout", t.input_layout)
        .add_bool("tuning_large_n", t.tuning_large_n)
        .add_bool("tuning_small_k", t.tuning_small_k)
        .add_bool("tuning_large_k", t.tuning_large_k)
        .add_string("tuning_source", "cpp");
    return out.build();
}

}  // namespace

// The enumerator is the only thing tying this exported name to its family; a wrong one would
// compile and return another family's settings.
SEXP nn_tune_cpu_exact_cpp(int n, int p, int k, std::string metric, double target_recall) {
    return exact_search_tuning_list(ExactFamily::cpu_exact, n, p, k, metric, target_recall);
}
SEXP nn_tune_cuda_exact_cpp(int n, int p, int k, std::string metric, double target_recall) {
    return exact_search_tuning_list(ExactFamily::cuda_exact, n, p, k, metric, target_recall);
}
SEXP nn_tune_cuda_flat_cpp(int n, int p, int k, std::string metric, double target_recall) {
    return exact_search_tuning_list(ExactFamily::cuda_flat, n, p, k, metric, target_recall);
}
// Its heuristic route is the cuVS brute-force one for every metric, unlike the other two CUDA
// functions, which start from FAISS GPU routes.
SEXP nn_tune_cuda_bruteforce_cpp(int n, int p, int k, std::string metric, double target_recall) {
    return exact_search_tuning_list(ExactFamily::cuda_bruteforce, n, p, k, metric, target_recall);
}
SEXP nn_tune_cpu_flat_cpp(int n, int p, int k, std::string metric, double target_recall) {
    return exact_search_tuning_list(ExactFamily::cpu_flat, n, p, k, metric, target_recall);
}
SEXP nn_tune_cpu_bruteforce_cpp(int n, int p, int k, std::string metric, double target_recall) {
    return exact_search_tuning_list(ExactFamily::cpu_bruteforce, n, p, k, metric, target_recall);
}
