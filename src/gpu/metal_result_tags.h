// Tags of a Metal KNN result: which backend ran, on which accelerator, and
// whether the method was exact. The values, apart from writing them into the
// R list (gpu_result_fields.h).
#pragma once

#include <string>

namespace vondrel {
namespace gpu {

struct MetalTags {
    std::string backend_used;  // "vondrel_" + method
    bool exact;                // "exact" occurs anywhere in the method
};

constexpr const char* kMetalAccelerator = "metal";
constexpr int kMetalGpuCount = 1;
constexpr int kMetalIndexBase = 1;
constexpr const char* kMetalResultResidency = "host";

inline MetalTags metal_tags_for_method(const std::string& method) {
    return {"vondrel_" + method, method.find("exact") != std::string::npos};
}

}  // namespace gpu
}  // namespace vondrel
