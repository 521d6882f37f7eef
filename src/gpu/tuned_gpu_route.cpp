/*
 * Turns a method name, a matrix shape and a metric into plain answers, with nullptr meaning
 * unsupported for a method but usable for a shape.
 */
#include "gpu/tuned_gpu_route.h"

namespace vondrel {
namespace gpu {

const char* resolve_tuned_gpu_method(const std::string& method) {
    if (method == "auto" || method == "exact") return "exact";
    if (method == "flat") return "flat";
    if (method == "bruteforce") return "bruteforce";
    return nullptr;
}

const char* tuned_gpu_shape_message(int entries, double columns) {
    // Comes first, as the column count means something only with two dimensions.
    if (entries != 2) return kTunedGpuShapeMessage;
    if (!(columns > 0)) return kTunedGpuColumnsMessage;  // NA and NaN included
    return nullptr;
}

TunedGpuRoute choose_tuned_gpu_route(bool faiss_bruteforce_compiled, const std::string& metric,
                                     double columns) {
    if (faiss_bruteforce_compiled) {
        if (metric == "inner_product") return {GpuBody::faiss_gpu_bfknn_float32_gpu, "faiss_gpu_flat_ip"};
        // Euclidean with 3 columns falls through to CUDA; a NaN count does too.
        if (metric == "euclidean" && columns >= 4) {
            return {GpuBody::faiss_gpu_bfknn_float32_gpu, "faiss_gpu_bfknn_l2"};
        }
    }
    // Also takes any other metric.
    return {GpuBody::cuda_nn_float32_gpu, "cuda_native_exact_gpu"};
}

}  // namespace gpu
}  // namespace vondrel
