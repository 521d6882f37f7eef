// .Call glue of the k-means policy: converts, runs the plain C++ policy and
// reports KmeansParams, KmeansBackendPolicy and KmeansBackendSelection.
#include <Rcpp.h>

#include <cmath>
#include <string>

#include "interface/named_list.h"
#include "tuning/backend_selector.h"
#include "tuning/kmeans_policy.h"

using vondrel::NamedList;
namespace tn = vondrel::tuning;

namespace {

// The five shape figures, NA when a count was unknown.
void add_shape_figures(NamedList& out, const tn::KmeansBackendPolicy& r) {
    // For an unknown shape the policy stores zeros, which R code could take for real sizes, so
    // each figure goes through this lambda and comes out as NA. The names nbytes and input_nbytes
    // carry the same value.
    const auto shape = [&](double v) { return r.shape_known ? v : NA_REAL; };
    out.add_double("work", shape(r.work))
        .add_double("nbytes", shape(r.input_nbytes))
        .add_double("input_nbytes", shape(r.input_nbytes))
        .add_double("gpu_transfer_nbytes", shape(r.gpu_transfer_nbytes))
        .add_double("n_per_center", shape(r.n_per_center));
}

// Serves both as the whole result of kmeans_auto_backend_policy_cpp and as the nested
// backend_policy entry of the selection, so a field added here shows up in both. The thresholds
// are those applied, so an NA or out-of-range argument comes back as its default.
SEXP policy_list(const tn::KmeansBackendPolicy& r) {
    NamedList out;
    out.add_bool("prefer_cuda", r.prefer_cuda).add_string("reason", r.reason);
    add_shape_figures(out, r);
    out.add_double("work_threshold", r.thresholds.work)
        .add_double("nbytes_threshold", r.thresholds.nbytes)
        .add_int("large_n_threshold", r.thresholds.large_n)
        .add_int("large_p_threshold", r.thresholds.large_p)
        .add_double("min_n_per_center", r.thresholds.min_n_per_center)
        .add_string("tuning_source", "cpp");
    return out.build();
}

}  // namespace

// Unlike the backend policy, this result has no NA for an unknown count: work and n_per_center
// come from the sanitised counts, where NA stands for 1.
SEXP kmeans_auto_params_cpp(int n, int p, int centers, std::string policy) {
    const tn::KmeansParams r = tn::kmeans_auto_params(n, p, centers, policy);
    NamedList out;
    out.add_string("policy", r.policy)
        .add_int("max_iter", r.max_iter)
        .add_int("n_init", r.n_init)
        .add_double("tol", r.tol)
        .add_double("work", r.work)
        .add_double("n_per_center", r.n_per_center)
        .add_bool("high_dim", r.high_dim)
        .add_bool("large_n", r.large_n)
        .add_bool("many_centers", r.many_centers)
        .add_bool("small_many_centers", r.small_many_centers)
        .add_bool("few_points_many_centers", r.few_points_many_centers)
        .add_string("rule", r.rule)
        .add_string("rule_detail", r.rule_detail)
        .add_string("tuning_source", "cpp");
    return out.build();
}

SEXP kmeans_auto_backend_policy_cpp(int n, int p, int centers, double work_threshold,
                                    double nbytes_threshold, int large_n_threshold,
                                    int large_p_threshold, double min_n_per_center) {
    // The values are matched to the fields of KmeansThresholds by position. Two thresholds of the
    // same type put in the wrong order would still compile, so keep this in step with the struct.
    const tn::KmeansThresholds t{work_threshold, nbytes_threshold, large_n_threshold,
                                 large_p_threshold, min_n_per_center};
    return policy_list(tn::kmeans_auto_backend_policy(n, p, centers, t));
}

// Records an explicit request and does not choose: the policy is computed and reported beside the
// request, but its preference never changes the resolved backend. A caller can thus get
// resolved_backend "cpu" together with backend_policy_prefer_cuda TRUE.
SEXP kmeans_auto_select_backend_cpp(std::string requested_backend, int n, int p, int centers,
                                    double work_threshold, double nbytes_threshold,
                                    int large_n_threshold, int large_p_threshold,
                                    double min_n_per_center, bool cuda_available,
                                    bool faiss_gpu_available, bool cuvs_available, int max_iter,
                                    int n_init, double tol, std::string tuning) {
    // The request is checked first, before the policy runs and before any part of the record is
    // built.
    tn::check_requested_backend(requested_backend);
    const tn::KmeansThresholds t{work_threshold, nbytes_threshold, large_n_threshold,
                                 large_p_threshold, min_n_per_center};
    const tn::KmeansBackendPolicy pol = tn::kmeans_auto_backend_policy(n, p, centers, t);
    NamedList out;
    // The same string fills the requested, predicted and resolved entries. The counts n, p and
    // centers are the raw arguments, not the sanitised ones behind the figures that follow.
    out.add_string("policy", "static_shape_center_backend_selector")
        .add_bool("slow_tuning", false)
        .add_string("requested_backend", requested_backend)
        .add_string("predicted_backend", requested_backend)
        .add_string("resolved_backend", requested_backend)
        .add_int("n", n)
        .add_int("p", p)
        .add_int("centers", centers);
    add_shape_figures(out, pol);
    // The availability flags are reported only. The k-means route needs CUDA and at least one of
    // the two libraries, so CUDA with cuVS alone gives TRUE. The effective_* settings are copied
    // from the arguments, not derived here, so the caller must pass the values it will run with; a
    // tolerance that is not finite is reported as NA.
    out.add_string("backend_policy_reason", pol.reason)
        .add_bool("explicit_backend", true)
        .add_string("backend_decision", "explicit_" + requested_backend)
        .add_bool("backend_policy_prefer_cuda", pol.prefer_cuda)
        .add_bool("cuda_available", cuda_available)
        .add_bool("faiss_gpu_available", faiss_gpu_available)
        .add_bool("cuvs_available", cuvs_available)
        .add_bool("cuda_kmeans_route_available",
                  cuda_available && (faiss_gpu_available || cuvs_available))
        .add_string("runtime_decision", "explicit_backend_no_auto_fallback")
        .add_int("effective_max_iter", max_iter)
        .add_int("effective_n_init", n_init)
        .add_double("effective_tol", std::isfinite(tol) ? tol : NA_REAL)
        .add_string("tuning", tuning)
        .add_string("tuning_source", "cpp")
        .add("backend_policy", policy_list(pol));
    return out.build();
}
