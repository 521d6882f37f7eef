// Route choice of the tuned GPU call: the exact self-KNN graph of x, kept on
// the GPU. Plain functions so the choice a GPU build makes is tested here.
#pragma once

#include <string>

#include "gpu/gpu_stub_table.h"

namespace vondrel {
namespace gpu {

constexpr const char* kTunedGpuMethodMessage =
    "Vondrel_nn_cuda_tuned_gpu_call currently keeps results on GPU only for CUDA "
    "exact/flat/bruteforce routes. Use nn() for host output or add a provider-specific GPU-result "
    "route for this method.";
constexpr const char* kTunedGpuShapeMessage = "x must be a two-dimensional numeric or float32 matrix";
constexpr const char* kTunedGpuColumnsMessage = "x must have at least one column";
constexpr const char* kTunedGpuTuningNote =
    "exact GPU-resident route; target_recall is recorded but recall is exact by construction";

// "auto" runs as "exact"; "exact", "flat" and "bruteforce" stay. nullptr for
// any other method (compared exactly, case included).
const char* resolve_tuned_gpu_method(const std::string& method);

// The message for a shape of `entries` dimensions whose second is `columns`
// (entries < 0: x carries no shape); nullptr when the shape is usable.
const char* tuned_gpu_shape_message(int entries, double columns);

struct TunedGpuRoute {
    GpuBody body;       // faiss_gpu_bfknn_float32_gpu or cuda_nn_float32_gpu
    const char* label;  // route label handed to the body
};

// The FAISS GPU brute-force route takes inner product, and Euclidean from 4
// columns on, when it is compiled in; everything else runs the CUDA route.
TunedGpuRoute choose_tuned_gpu_route(bool faiss_bruteforce_compiled, const std::string& metric,
                                     double columns);

}  // namespace gpu
}  // namespace vondrel
