// k-means settings and backend policy: restarts, iteration cap and tolerance
// for a shape and centre count, whether the shape favours a CUDA k-means, and
// the record of an explicit backend request. Pure; plain C++.
//
// Interface:
//   kmeans_auto_params(n, p, centers, policy)          -> KmeansParams
//   kmeans_auto_rule_label_cpp(n', c', LN, HD, MC, SMC, FPMC, W) -> rule label
//   kmeans_rule_detail_cpp(n', p', c', n_per_center, W)          -> description
//   kmeans_auto_backend_policy(n, p, centers, thresholds)        -> KmeansBackendPolicy
// The requested device is checked by check_requested_backend (backend_selector.h).
// Counts may be NA (kNaInteger); sanitised counts are the value when positive,
// else 1.
#pragma once

#include <cstdint>
#include <string>

namespace vondrel {
namespace tuning {

struct KmeansParams {
    std::string policy;
    int32_t max_iter;
    int32_t n_init;
    double tol;
    double work;
    double n_per_center;
    bool high_dim;
    bool large_n;
    bool many_centers;
    bool small_many_centers;
    bool few_points_many_centers;
    std::string rule;
    std::string rule_detail;
};

struct KmeansThresholds {
    double work;
    double nbytes;
    int32_t large_n;
    int32_t large_p;
    double min_n_per_center;
};

struct KmeansBackendPolicy {
    bool prefer_cuda;
    std::string reason;
    bool shape_known;  // false: the five shape figures are NA
    double work;
    double input_nbytes;
    double gpu_transfer_nbytes;
    double n_per_center;
    KmeansThresholds thresholds;  // as applied, after defaults
};

KmeansParams kmeans_auto_params(int32_t n, int32_t p, int32_t centers, const std::string& policy);

std::string kmeans_auto_rule_label_cpp(int32_t n, int32_t centers, bool large_n, bool high_dim,
                                       bool many_centers, bool small_many_centers,
                                       bool few_points_many_centers, double work);

std::string kmeans_rule_detail_cpp(int32_t n, int32_t p, int32_t centers, double n_per_center,
                                   double work);

KmeansThresholds kmeans_thresholds(double work, double nbytes, int32_t large_n, int32_t large_p,
                                   double min_n_per_center);

KmeansBackendPolicy kmeans_auto_backend_policy(int32_t n, int32_t p, int32_t centers,
                                               const KmeansThresholds& requested);

}  // namespace tuning
}  // namespace vondrel
