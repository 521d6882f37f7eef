// .Call glue of the backend selector: converts the 28 arguments, runs the
// selector and reports the decision as the BackendSelection list.
#include <Rcpp.h>

#include <string>

#include "interface/named_list.h"
#include "tuning/backend_selector.h"
#include "tuning/hardware_profile.h"

using vondrel::NamedList;
namespace tn = vondrel::tuning;

namespace {

// A string_view does not convert to std::string implicitly, so the copy is spelled out here once.
std::string text(std::string_view s) { return std::string(s); }

}  // namespace

// The unnamed parameters are accepted and ignored, but they hold the positions of the arguments
// after them, so none can be dropped on this side alone. An invalid device throws before a list is
// built, whereas an unavailable CUDA route returns a normal list whose "error" is not empty.
SEXP nn_auto_select_backend_cpp(std::string resolved_public_backend, std::string requested_backend,
                                std::string requested_method, std::string metric, int n, int p,
                                int n_points, int k, bool self_query, bool exclude_self,
                                bool cuda_available, bool cuvs_available, bool faiss_available,
                                bool faiss_gpu_available, std::string /*unused*/, int ivf_min_n,
                                double ivf_min_work, int, int, double, int, int, int, double,
                                double exact_work_threshold, double faiss_flat_work_threshold,
                                double target_recall, std::string tuning) {
    // The struct gives its numbers and flags no default values, so each field read by the selector
    // must be assigned before the call; a new field needs its own line here.
    tn::BackendRequest q;
    q.resolved_public_backend = resolved_public_backend;
    q.requested_backend = requested_backend;
    q.requested_method = requested_method;
    q.metric = metric;
    q.n = n;
    q.p = p;
    q.n_points = n_points;
    q.k = k;
    q.self_query = self_query;
    q.exclude_self = exclude_self;
    q.cuda_available = cuda_available;
    q.cuvs_available = cuvs_available;
    q.faiss_available = faiss_available;
    q.faiss_gpu_available = faiss_gpu_available;
    q.ivf_min_n = ivf_min_n;
    q.ivf_min_work = ivf_min_work;
    q.exact_work_threshold = exact_work_threshold;
    q.faiss_flat_work_threshold = faiss_flat_work_threshold;
    q.target_recall = target_recall;
    const tn::BackendDecision d = tn::select_backend(q);

    // The requested method shapes only the report, since the route follows from
    // resolved_public_backend. For example "hnsw" is reported as "explicit_hnsw", while "auto"
    // reports the selector's own reason.
    const bool explicit_method = requested_method != "auto";
    // A constant profile, not a probe of the running machine; the calibration fields below all
    // come from it.
    const auto& hw = tn::kCalibrationHardware;
    NamedList out;
    // Both backend entries hold the same route, and method and device are derived from it. After a
    // CUDA error that route is an automatic name, so the method reads "auto" and the device
    // "cuda". "target_recall" is the bucket used for the decision, "requested_target_recall" the
    // caller's number. An unknown CPU model becomes NA, not an empty string. "auto_method_policy"
    // is filled only when the CUDA tree ran, because every exit of that tree sets a rule.
    out.add_string("policy", "cpp_static_shape_k_metric_selector")
        .add_bool("slow_tuning", false)
        .add_string("requested_backend", requested_backend)
        .add_string("requested_method", requested_method)
        .add_string("resolved_public_backend", resolved_public_backend)
        .add_bool("explicit_backend", true)
        .add_bool("explicit_method", explicit_method)
        .add_string("backend_decision", "explicit_" + requested_backend)
        .add_string("method_decision", explicit_method ? "explicit_" + requested_method : d.reason)
        .add_string("selected_backend", d.route)
        .add_string("predicted_backend", d.route)
        .add_string("predicted_method", text(tn::method_family_for_route(d.route)))
        .add_string("predicted_device", text(tn::predicted_device_for_route(d.route)))
        .add_string("reason", d.reason)
        .add_string("error", d.error)
        .add_int("n", n)
        .add_int("p", p)
        .add_int("n_points", n_points)
        .add_int("k", k)
        .add_string("metric", metric)
        .add_bool("self_query", self_query)
        .add_bool("exclude_self", exclude_self)
        .add_double("work_size", d.work_size)
        .add_double("target_recall", d.target_recall)
        .add_double("requested_target_recall", target_recall)
        .add_int("target_recall_code", d.target_recall_code)
        .add_string("calibration_hardware_profile_id", text(hw.id))
        .add("calibration_cpu_model", hw.cpu_model_known
                                          ? Rf_ScalarString(Rf_mkChar(text(hw.cpu_model).c_str()))
                                          : Rf_ScalarString(NA_STRING))
        .add_int("calibration_cpu_threads", hw.cpu_threads)
        .add_string("calibration_gpu_model", text(hw.gpu_model))
        .add_int("calibration_gpu_host_threads", hw.gpu_host_threads)
        .add_double("calibration_gpu_memory_gib", hw.gpu_memory_gib)
        .add_string("calibration_gpu_driver", text(hw.gpu_driver))
        .add_string("hardware_policy_portability",
                    "static_policy_applied_on_capability_compatible_runtime")
        .add_string("cuda_auto_rule", d.cuda_auto_rule)
        .add_string("cuda_auto_shape_group", d.cuda_auto_shape_group)
        .add_string("auto_method_policy",
                    d.cuda_auto_rule.empty() ? "" : "cuda_flat_ivf_shape_k_target_recall")
        .add_string("tuning", tuning);
    return out.build();
}
