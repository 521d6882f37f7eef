// Decision trees of the static backend selector (see backend_selector.h).
#include "tuning/backend_selector.h"

#include <cmath>
#include <stdexcept>

#include "tuning/tuning_vocabulary.h"

namespace vondrel {
namespace tuning {

namespace {

// Compared with n * n_points * p: a self query with n = n_points = 5000 and p = 20 gives exactly
// 5e8 and passes the >= tests.
constexpr double kLargeWork = 5e8;

// substr clamps to the length of s, so a string shorter than the prefix compares unequal instead
// of throwing.
bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

bool is_auto_backend(std::string_view b) {
    return b == "cpu_auto" || b == "cuda_auto" || b == "gpu_auto";
}

// The order of tests matters: a grid-sized self query leaves before work is considered, and small
// problems stay on "cpu" even when FAISS is available. Any one of the three "cpu" conditions is
// enough.
std::string cpu_euclidean_route(const BackendRequest& q, double w, int32_t code) {
    if (q.self_query && grid_route_applies(q.n, q.p, q.k, q.metric)) return "cpu_grid";
    if (w <= q.exact_work_threshold || q.n <= 4999 || q.p <= 1) return "cpu";
    if (q.faiss_available) {
        // With p = 32, a self query of 1000000 rows gets IVF; at 2000000 rows it gets HNSW once
        // the recall code reaches 95. With p = 65 both get HNSW.
        if (q.self_query && q.n >= 500000 && q.p <= 64)
            return (q.n >= 2000000 && code >= 95) ? "faiss_hnsw" : "faiss_ivf";
        return "faiss_hnsw";
    }
    if (q.self_query && q.k >= 10 && std::isfinite(w) && w >= kLargeWork) return "cpu_nndescent";
    return "cpu";
}

std::string cpu_metric_route(const BackendRequest& q, double w) {
    const std::string& m = q.metric;
    if ((m == "cosine" || m == "correlation") && q.self_query &&
        grid_route_applies(q.n, q.p, q.k, m))
        return "cpu_grid";
    std::string candidate;
    if (m == "cosine") candidate = "faiss_flat_cosine";
    else if (m == "correlation") candidate = "faiss_flat_correlation";
    else if (m == "inner_product") candidate = "faiss_flat_ip";
    // Every path inside this block returns. An unlisted metric leaves candidate empty and skips
    // it. Separate queries, k up to 9 and n up to 4999 keep the flat scan; the others are split
    // between "cpu" and HNSW by work and p.
    if (!candidate.empty() && q.faiss_available && w >= q.faiss_flat_work_threshold) {
        if (!q.self_query || q.k <= 9 || q.n <= 4999) return candidate;
        if (w <= q.exact_work_threshold || q.p <= 1) return "cpu";
        return "faiss_hnsw";
    }
    if (q.self_query && w > q.exact_work_threshold && q.n >= 5000 && q.k >= 10 && q.p >= 2) {
        // For a metric with a flat candidate, this is reached with FAISS only when the work lies
        // above exact_work_threshold but below faiss_flat_work_threshold.
        if (q.faiss_available) return "faiss_hnsw";
        // NSG is tried before NN-descent because its conditions are narrower. For cosine with n =
        // n_points = 10000, p = 20 and k = 15, work is 2e9 but k < 50 and p < 128, so NN-descent
        // is chosen; p = 128 would give NSG.
        if (nsg_route_applies(true, q.n, q.p, q.k, w, m)) return "cpu_nsg";
        if (std::isfinite(w) && w >= kLargeWork) return "cpu_nndescent";
        return "cpu";
    }
    return "cpu";
}

// Fills route, cuda_auto_rule, cuda_auto_shape_group and, for an error
// outcome, error (the caller then sets reason and route).
void cuda_tree(const BackendRequest& q, double w, int32_t code, BackendDecision& d) {
    // Tested before availability, so k = 300 reports the limit even on a machine without a GPU.
    if (q.k > 256) {
        d.cuda_auto_rule = "cuda_auto_k_limit";
        d.error = "CUDA `method = \"auto\"` currently supports `k <= 256`.";
        return;
    }
    if (!q.cuda_available && !q.cuvs_available) {
        d.cuda_auto_rule = "cuda_auto_unavailable";
        d.error = "No CUDA GPU backend is available on this machine.";
        return;
    }
    // The grid needs cuda_available itself; cuVS alone does not open this route.
    if (q.self_query && q.cuda_available && grid_route_applies(q.n, q.p, q.k, q.metric)) {
        d.route = "cuda_grid";
        d.cuda_auto_rule = "cuda_auto_grid";
        d.cuda_auto_shape_group = "grid_2d3d";
        return;
    }
    const std::string_view g = cuda_auto_shape_group_for(q.n, q.p);
    // Other metrics are settled entirely in this block and never reach the IVF rules below. Having
    // only plain CUDA, without FAISS GPU or cuVS, ends in an error.
    if (q.metric != "euclidean") {
        if (q.faiss_gpu_available) {
            if (q.metric == "cosine") d.route = "faiss_gpu_flat_cosine";
            else if (q.metric == "correlation") d.route = "faiss_gpu_flat_correlation";
            else d.route = "faiss_gpu_flat_ip";
        } else if (q.cuvs_available) {
            d.route = "cuda_cuvs_bruteforce";
        } else {
            d.cuda_auto_rule = "cuda_auto_non_euclidean_unavailable";
            d.cuda_auto_shape_group.assign(g);
            d.error =
                "CUDA auto for non-Euclidean metrics requires FAISS GPU Flat support for exact "
                "routes or CAGRA/cuVS support for large self-KNN graph routes. Use `backend = "
                "\"cpu\"`, or rebuild Vondrel with FAISS GPU/cuVS support.";
            return;
        }
        d.cuda_auto_rule = "cuda_auto_non_euclidean_metric_route";
        d.cuda_auto_shape_group.assign(g);
        return;
    }
    // The last choice, "cuda", implies cuda_available, because the case with neither CUDA nor cuVS
    // has already returned.
    const std::string flat = q.faiss_gpu_available ? "faiss_gpu_flat_l2"
                             : q.cuvs_available    ? "cuda_cuvs_bruteforce"
                                                   : "cuda";
    d.cuda_auto_shape_group.assign(g);
    if (!q.self_query) {
        d.route = flat;
        d.cuda_auto_rule = "cuda_auto_query_flat";
        return;
    }
    const std::string ivf = q.faiss_gpu_available ? "faiss_gpu_ivf_flat"
                            : q.cuvs_available    ? "cuda_cuvs_ivf_flat"
                                                  : "";
    // An empty ivf means no IVF backend exists, which rules out all three IVF branches below.
    const bool usable = !ivf.empty() && q.n_points == q.n && q.k >= 9 && q.n >= 1000;
    if (usable && g == "large_low_dim") {
        d.route = ivf;
        d.cuda_auto_rule = "cuda_auto_ivf_large_low_dim_measured_fastest";
        return;
    }
    if (usable && g == "large_high_dim" && code <= 95) {
        d.route = ivf;
        d.cuda_auto_rule = "cuda_auto_ivf_large_high_dim_lower_recall_tier";
        return;
    }
    // Two separate gates: a recall code up to 95 needs n >= 5000 and work of 5e8, while a higher
    // code needs n >= 100000 and work of 1e10. Work of 1e9 therefore passes at code 95 but not at
    // 99.
    if (usable && g == "general" && std::isfinite(w) &&
        ((q.n >= 5000 && code <= 95 && w >= kLargeWork) || (q.n >= 100000 && w >= 1e10))) {
        d.route = ivf;
        d.cuda_auto_rule = "cuda_auto_ivf_large_high_dim_lower_recall_tier";
        return;
    }
    // The route is final from here on; the remaining tests, including those on ivf_min_n and
    // ivf_min_work, only choose the rule label.
    d.route = flat;
    if (g == "large_high_dim" && code > 98) {
        d.cuda_auto_rule = "cuda_auto_exact_large_high_dim_accuracy_tier";
    } else if (g == "small_n_very_high_dim" || g == "small_n_high_dim" || g == "small_high_dim" ||
               g == "medium_high_dim" || g == "medium_low_dim") {
        d.cuda_auto_rule = "cuda_auto_exact_measured_shape_fastest";
    } else if (q.k > 8 && q.n > q.ivf_min_n && w > q.ivf_min_work) {
        d.cuda_auto_rule = "cuda_auto_flat_vs_ivf_select_flat_no_ivf_route";
    } else {
        d.cuda_auto_rule = "cuda_auto_flat_vs_ivf_select_flat_small_or_exact";
    }
}

}  // namespace

// Does not look at the query type, so callers test self_query themselves. Inner product is never
// accepted.
bool grid_route_applies(int32_t n, int32_t p, int32_t k, std::string_view metric) {
    const bool metric_ok = metric == "euclidean" || metric == "cosine" || metric == "correlation";
    return metric_ok && (p == 2 || p == 3) && n >= 10000 && k >= 2;
}

// The selector passes true for flag because it has already tested self_query. Either k >= 50 or p
// >= 128 satisfies the last condition.
bool nsg_route_applies(bool flag, int32_t n, int32_t p, int32_t k, double work,
                       std::string_view metric) {
    if (!flag || n <= 4999 || k <= 9 || p <= 1) return false;
    if (!std::isfinite(work) || work < kLargeWork) return false;
    if (metric == "euclidean") return false;
    return k >= 50 || p >= 128;
}

std::string_view method_family_for_route(std::string_view r) {
    struct Family {
        std::string_view family;
        // Sized for the longest row, "flat", with 17 names; an 18th needs a larger bound. Shorter
        // rows are padded with empty views, which the lookup skips.
        std::string_view routes[17];
    };
    static constexpr Family families[] = {
        {"auto", {"cpu_auto", "cuda_auto", "gpu_auto"}},
        {"exact", {"cpu", "cuda"}},
        {"bruteforce", {"cuda_cuvs_bruteforce"}},
        {"flat",
         {"faiss", "cpu_faiss", "cpu_faiss_flat", "faiss_flat", "faiss_flat_l2", "faiss_flat_ip",
          "faiss_flat_cosine", "faiss_flat_correlation", "faiss_gpu_flat", "faiss_gpu_flat_l2",
          "cuda_faiss_flat_l2", "faiss_gpu_flat_ip", "cuda_faiss_flat_ip", "faiss_gpu_flat_cosine",
          "cuda_faiss_flat_cosine", "faiss_gpu_flat_correlation", "cuda_faiss_flat_correlation"}},
        {"grid",
         {"grid", "cpu_grid", "grid2d", "grid3d", "cpu_grid2d", "cpu_grid3d", "cuda_grid",
          "cuda_grid_auto", "gpu_grid", "cuda_grid2d", "cuda_grid3d"}},
        {"hnsw", {"faiss_hnsw", "cuda_cuvs_hnsw", "cuvs_hnsw"}},
        {"ivf",
         {"faiss_ivf", "cpu_faiss_index_ivf", "faiss_ivf_flat", "faiss_gpu_ivf",
          "faiss_gpu_ivf_flat", "cuda_faiss_ivf_flat", "cuvs_ivf", "cuda_cuvs_ivf",
          "cuvs_ivf_flat", "cuda_cuvs_ivf_flat"}},
        {"ivfpq",
         {"faiss_ivfpq", "faiss_gpu_ivfpq", "cuda_faiss_ivfpq", "cuvs_ivfpq", "cuda_cuvs_ivfpq",
          "cuvs_ivf_pq", "cuda_cuvs_ivf_pq"}},
        {"ivfpq_fastscan",
         {"faiss_ivfpq_fastscan", "cuda_cuvs_ivfpq_fastscan", "cuvs_ivfpq_fastscan"}},
        {"vamana", {"cpu_vamana", "cuda_vamana"}},
        {"nsg", {"faiss_nsg", "cpu_nsg", "cuda_nsg"}},
        {"nndescent", {"cpu_nndescent", "faiss_nndescent", "cuda_cuvs_nndescent", "cuvs_nndescent"}},
        {"cagra",
         {"faiss_gpu_cagra", "cuda_faiss_cagra", "cuda_cuvs_cagra", "cuda_cagra", "gpu_cagra"}},
    };
    if (r.empty()) return "";
    for (const Family& f : families)
        for (std::string_view name : f.routes)
            if (!name.empty() && name == r) return f.family;
    return "";
}

std::string_view predicted_device_for_route(std::string_view r) {
    if (r == "cuda_auto" || r == "gpu_auto" || r == "gpu") return "cuda";
    // The longer prefix "faiss_gpu" matters: "faiss_gpu_ivf" maps to "cuda" but "faiss_ivf" to
    // "cpu", as does any unmatched name.
    if (starts_with(r, "cuda") || starts_with(r, "gpu") || starts_with(r, "cuvs") ||
        starts_with(r, "faiss_gpu"))
        return "cuda";
    return "cpu";
}

void check_requested_backend(std::string_view backend) {
    if (backend != "cpu" && backend != "cuda")
        throw std::invalid_argument("`requested_backend` must be one of \"cpu\" or \"cuda\".");
}

BackendDecision select_backend(const BackendRequest& q) {
    check_requested_backend(q.requested_backend);
    if (q.resolved_public_backend == "auto")
        throw std::invalid_argument(
            "Automatic device selection is not supported; choose CPU or CUDA.");

    BackendDecision d;
    // Converting before multiplying avoids integer overflow: 100000 rows against 100000 points
    // already make 1e10, beyond int32_t.
    d.work_size = static_cast<double>(q.n) * static_cast<double>(q.n_points) *
                  static_cast<double>(q.p);
    d.target_recall = target_recall_bucket(q.target_recall);
    // The code comes from the bucketed recall, so the trees and the reported target agree.
    d.target_recall_code = target_recall_code_for(d.target_recall);

    const std::string& b = q.resolved_public_backend;
    // An explicit route passes through unchanged, and the cuda_auto fields keep their defaults.
    if (!is_auto_backend(b)) {
        d.route = b;
        d.reason = "explicit_route";
        return d;
    }
    // The resolved backend picks the tree; the requested device is only echoed.
    if (b == "cpu_auto") {
        d.route = q.metric == "euclidean" ? cpu_euclidean_route(q, d.work_size, d.target_recall_code)
                                          : cpu_metric_route(q, d.work_size);
        d.reason = "cpu_auto_shape_selector";
        return d;
    }
    cuda_tree(q, d.work_size, d.target_recall_code, d);
    // Failures of the CUDA tree are returned in error, not thrown, so callers must check it before
    // using route, which then still holds the auto name. The reason is the same for each failure;
    // cuda_auto_rule tells them apart, for example "cuda_auto_k_limit" for k = 300.
    if (!d.error.empty()) {
        d.reason = "cuda_auto_unavailable";
        d.route = b;
    } else {
        d.reason = d.cuda_auto_rule;
    }
    return d;
}

}  // namespace tuning
}  // namespace vondrel
