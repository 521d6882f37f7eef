// The GPU route bodies of a build without GPU toolkits: each is one row of the
// stub table (body name and the fixed text it stops with). Fronts, native
// callables and the IVF query pilot reach a body through stop_unavailable().
#pragma once

#include <cstddef>
#include <string>

namespace vondrel {
namespace gpu {

enum class GpuBody : int {
    faiss_gpu_flat_knn,
    faiss_gpu_flat_float32_knn,
    faiss_gpu_bfknn_float32_gpu,
    faiss_gpu_flat_ip_knn,
    faiss_gpu_ivf_flat_knn,
    faiss_gpu_ivf_flat_float32_knn,
    faiss_gpu_multi_query_knn,
    faiss_gpu_index_build,
    faiss_gpu_index_set_nprobe,
    faiss_gpu_index_search_gpu,
    faiss_gpu_index_search,
    faiss_gpu_knn_retain_data,
    faiss_gpu_ivfpq_knn,
    faiss_gpu_ivfpq_float32_knn,
    faiss_gpu_cagra_knn,
    faiss_gpu_cagra_float32_knn,
    faiss_gpu_kmeans,
    faiss_gpu_flat_normalized_ip_distance_knn,
    cuvs_bruteforce_knn,
    cuvs_bruteforce_float32_knn,
    cuvs_cagra_knn,
    cuvs_cagra_float32_knn,
    cuvs_nndescent_self_knn,
    cuvs_nndescent_self_float32_knn,
    cuvs_hnsw_knn,
    cuvs_hnsw_float32_knn,
    cuvs_ivf_flat_knn,
    cuvs_ivf_flat_float32_knn,
    cuvs_ivf_pq_knn,
    cuvs_ivf_pq_float32_knn,
    cuvs_ivf_pq_index_build_float32,
    cuvs_ivf_pq_index_search_float32,
    cuvs_kmeans,
    cuda_nn,
    cuda_nn_float32,
    cuda_nn_float32_gpu,
    cuda_gpu_knn_to_host,
    cuda_gpu_knn_sample_to_host,
    cuda_row_candidate_knn,
    cuda_row_candidate_knn_float32,
    cuda_grid_self_knn,
    cuda_grid_self_knn_float32,
    vondrel_metal_knn,
    vondrel_metal_query_knn,
    count
};

struct StubEntry {
    GpuBody body;
    const char* name;  // the body's own name, e.g. "cuda_nn_impl"
    const char* text;  // the message it stops with
};

// Rows in GpuBody order.
const StubEntry* stub_table();
constexpr std::size_t stub_table_size() { return static_cast<std::size_t>(GpuBody::count); }

const char* stub_text(GpuBody body);
// The text of the body with that name; nullptr for an unknown name.
const char* stub_text_by_name(const std::string& name);

// The body's answer in this build: an error carrying its text, raised before
// anything is allocated.
[[noreturn]] void stop_unavailable(GpuBody body);

}  // namespace gpu
}  // namespace vondrel
