// Whether the FAISS GPU brute-force route is compiled in. This build carries
// no FAISS GPU indexes; the GPU routes ask before they choose that route.
#pragma once

namespace vondrel {

// Always false in this build.
bool faiss_gpu_bfknn_float32_gpu_available_impl();

}  // namespace vondrel
