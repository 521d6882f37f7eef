// Static backend selector: turns a KNN request (device, resolved public
// backend, metric, shape, k, self query, accelerators on offer, thresholds,
// target recall) into one route name and the facts of how it was chosen.
// Pure; never probes a device. Plain C++: the routine file builds the list.
//
// Interface:
//   BackendRequest / BackendDecision      plain structs
//   select_backend(request)               throws std::invalid_argument for a
//                                         device other than "cpu"/"cuda" and for
//                                         an automatic device choice ("auto")
//   check_requested_backend(backend)      the device check, also of the k-means
//                                         selector: throws std::invalid_argument
//   cuda_auto_shape_group_for(n, p)       CUDA shape group (cuda_shape_group.h)
//   grid_route_applies(n, p, k, metric)   2-D/3-D grid self search applies
//   nsg_route_applies(flag, n, p, k, W, metric)
//   method_family_for_route(route)        "" for unknown names
//   predicted_device_for_route(route)     "cuda" or "cpu"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tuning/cuda_shape_group.h"

namespace vondrel {
namespace tuning {

struct BackendRequest {
    std::string resolved_public_backend;
    std::string requested_backend;
    std::string requested_method;
    std::string metric;
    int32_t n;
    int32_t p;
    int32_t n_points;
    int32_t k;
    bool self_query;
    bool exclude_self;
    bool cuda_available;
    bool cuvs_available;
    bool faiss_available;
    bool faiss_gpu_available;
    int32_t ivf_min_n;
    double ivf_min_work;
    double exact_work_threshold;
    double faiss_flat_work_threshold;
    double target_recall;
};

struct BackendDecision {
    std::string route;
    std::string reason;
    std::string error;  // CUDA error outcome, else ""
    std::string cuda_auto_rule;
    std::string cuda_auto_shape_group;
    double work_size;
    double target_recall;  // the bucket
    int32_t target_recall_code;
};

BackendDecision select_backend(const BackendRequest& request);

void check_requested_backend(std::string_view backend);

bool grid_route_applies(int32_t n, int32_t p, int32_t k, std::string_view metric);
bool nsg_route_applies(bool flag, int32_t n, int32_t p, int32_t k, double work,
                       std::string_view metric);
std::string_view method_family_for_route(std::string_view route);
std::string_view predicted_device_for_route(std::string_view route);

}  // namespace tuning
}  // namespace vondrel
