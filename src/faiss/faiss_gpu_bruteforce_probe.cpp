/*
 * Answers the GPU route query with a constant, without probing any device.
 */
#include "faiss/faiss_gpu_bruteforce_probe.h"

namespace vondrel {

bool faiss_gpu_bfknn_float32_gpu_available_impl() { return false; }

}  // namespace vondrel
