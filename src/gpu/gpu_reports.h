// Availability and device reports of the GPU families. This build links no
// GPU toolkit: every probe answers false without touching a device, and the
// information texts are constant.
#pragma once

#include <string>

namespace vondrel {
namespace gpu {

constexpr const char* kCudaDeviceInfoJson =
    "{\"available\":false,\"device_count\":0,\"reason\":\"package_not_built_with_cuda\"}";
constexpr const char* kCuvsInfoJson = "{\"available\":false,\"reason\":\"package_not_built_with_cuvs\"}";

inline bool cuda_is_available_impl() { return false; }
inline bool cuvs_is_available_impl() { return false; }
inline bool vondrel_metal_knn_available_impl() { return false; }
inline std::string cuda_device_info_json_impl() { return kCudaDeviceInfoJson; }
inline std::string cuvs_info_json_impl() { return kCuvsInfoJson; }

}  // namespace gpu
}  // namespace vondrel
