/*
 * Keeps the name and fixed error text of each GPU body in a compile-time table and turns a body
 * into the exception that carries its text. Lookup by GpuBody indexes the table directly, so row
 * order is part of the contract, and two static assertions check it while compiling. Lookup by
 * name scans the rows instead. stop_unavailable() takes its text from the indexed lookup and
 * throws it. Rows and texts are constants with static lifetime, so no call has to come first and
 * returned pointers stay valid for the whole run.
 */
#include "gpu/gpu_stub_table.h"

#include <stdexcept>

namespace vondrel {
namespace gpu {
namespace {

// Texts shared by several bodies.
constexpr const char* kFaissGpuIvfFlat =
    "FAISS GPU IVF Flat backend is not available in this build. Install FAISS GPU/cuVS headers and "
    "rebuild Vondrel with FAISS_HOME set.";
// Shared by the plain inner-product body and the normalized inner-product distance body, so a new
// wording reaches both.
constexpr const char* kFaissGpuFlatIp =
    "FAISS GPU Flat IP backend is not available in this build. Install FAISS GPU/cuVS headers and "
    "rebuild Vondrel with FAISS_HOME set.";
// Shared by the IVF-PQ body and its float32 twin.
constexpr const char* kFaissGpuIvfPq =
    "FAISS GPU IVF-PQ backend is not available in this build. Install FAISS GPU/cuVS headers and "
    "rebuild Vondrel with FAISS_HOME set.";
// Differs from the other FAISS texts in naming the CAGRA header, because this route needs that
// header and not just a FAISS install.
constexpr const char* kFaissGpuCagra =
    "FAISS GPU CAGRA backend is not available in this build. Install FAISS GPU/cuVS headers with "
    "faiss/gpu/GpuIndexCagra and rebuild Vondrel.";
// Used for building and searching a persistent index; changing its probe width and searching it
// with GPU-resident output have texts of their own.
constexpr const char* kPersistentKnn = "Persistent FAISS GPU KNN is unavailable in this build.";
// The escaped quotes keep the R arguments readable in the message, as backend = "cuda".
constexpr const char* kCuvsHnsw =
    "CUDA HNSW requires RAPIDS cuVS HNSW support. Reinstall Vondrel with RAPIDS cuVS visible to "
    "configure so backend = \"cuda\", method = \"hnsw\" can build a CAGRA seed graph and convert it "
    "with cuvsHnswFromCagraWithDataset.";
// Shared by the two bodies cuda_nn and cuda_nn_float32; the GPU-resident variant uses the next
// text.
constexpr const char* kCudaNn =
    "CUDA GPU backend is available only when the package is built with CUDA support.";
// Covers both producing a GPU-resident result and copying one to the host.
constexpr const char* kCudaGpuResident =
    "GPU-resident CUDA KNN output is available only when the package is built with CUDA support.";
constexpr const char* kCudaRowCandidate =
    "CUDA row-candidate KNN is available only when the package is built with CUDA support.";

// A macro and not a constant, because the compiler joins only adjacent string literals; a const
// char* could not be appended inside a constexpr row. The leading space separates the hint from
// the sentence before it, giving "... is not available. Reinstall Vondrel ...". Two IVF-PQ rows
// add a further sentence after it, which again starts with a space.
#define CUVS_HINT \
    " Reinstall Vondrel with RAPIDS cuVS visible to configure, for example VONDREL_USE_CUVS=1 and " \
    "CUVS_HOME=/path/to/cuvs."

using B = GpuBody;
// Row i must describe the enumerator with value i, counting from 0. To add a body, put its
// enumerator before count in the header and its row at the same position here. The name column is
// the enumerator plus "_impl"; the assertions below look at the count and the order, not at the
// names or texts, so a mistyped name still compiles.
constexpr StubEntry kTable[] = {
    {B::faiss_gpu_flat_knn, "faiss_gpu_flat_knn_impl",
     "FAISS GPU Flat L2 backend is not available in this build. Install FAISS GPU/cuVS headers and "
     "rebuild Vondrel with FAISS_HOME set."},
    {B::faiss_gpu_flat_float32_knn, "faiss_gpu_flat_float32_knn_impl",
     "FAISS GPU Flat backend is not available in this build. Install FAISS GPU/cuVS headers and "
     "rebuild Vondrel with FAISS_HOME set."},
    {B::faiss_gpu_bfknn_float32_gpu, "faiss_gpu_bfknn_float32_gpu_impl",
     "FAISS GPU-resident exact route is not available in this build. Install FAISS GPU and CUDA "
     "headers, then rebuild Vondrel with CUDA enabled."},
    {B::faiss_gpu_flat_ip_knn, "faiss_gpu_flat_ip_knn_impl", kFaissGpuFlatIp},
    {B::faiss_gpu_ivf_flat_knn, "faiss_gpu_ivf_flat_knn_impl", kFaissGpuIvfFlat},
    {B::faiss_gpu_ivf_flat_float32_knn, "faiss_gpu_ivf_flat_float32_knn_impl", kFaissGpuIvfFlat},
    {B::faiss_gpu_multi_query_knn, "faiss_gpu_multi_query_knn_impl",
     "FAISS multi-GPU KNN is unavailable in this build."},
    {B::faiss_gpu_index_build, "faiss_gpu_index_build_impl", kPersistentKnn},
    {B::faiss_gpu_index_set_nprobe, "faiss_gpu_index_set_nprobe_impl",
     "Persistent FAISS GPU IVF is unavailable in this build."},
    {B::faiss_gpu_index_search_gpu, "faiss_gpu_index_search_gpu_impl",
     "GPU-resident persistent search is unavailable in this build."},
    {B::faiss_gpu_index_search, "faiss_gpu_index_search_impl", kPersistentKnn},
    {B::faiss_gpu_knn_retain_data, "faiss_gpu_knn_retain_data_impl",
     "Retained CUDA KNN data are unavailable in this build."},
    {B::faiss_gpu_ivfpq_knn, "faiss_gpu_ivfpq_knn_impl", kFaissGpuIvfPq},
    {B::faiss_gpu_ivfpq_float32_knn, "faiss_gpu_ivfpq_float32_knn_impl", kFaissGpuIvfPq},
    {B::faiss_gpu_cagra_knn, "faiss_gpu_cagra_knn_impl", kFaissGpuCagra},
    {B::faiss_gpu_cagra_float32_knn, "faiss_gpu_cagra_float32_knn_impl", kFaissGpuCagra},
    {B::faiss_gpu_kmeans, "faiss_gpu_kmeans_impl",
     "FAISS GPU k-means is not available in this build. Install FAISS GPU/cuVS headers and rebuild "
     "Vondrel with FAISS_HOME set."},
    {B::faiss_gpu_flat_normalized_ip_distance_knn, "faiss_gpu_flat_normalized_ip_distance_knn_impl",
     kFaissGpuFlatIp},
    {B::cuvs_bruteforce_knn, "cuvs_bruteforce_knn_impl", "cuVS backend is not available." CUVS_HINT},
    {B::cuvs_bruteforce_float32_knn, "cuvs_bruteforce_float32_knn_impl",
     "cuVS float32 brute-force backend is not available." CUVS_HINT},
    {B::cuvs_cagra_knn, "cuvs_cagra_knn_impl", "cuVS CAGRA backend is not available." CUVS_HINT},
    {B::cuvs_cagra_float32_knn, "cuvs_cagra_float32_knn_impl",
     "cuVS float32 CAGRA backend is not available." CUVS_HINT},
    {B::cuvs_nndescent_self_knn, "cuvs_nndescent_self_knn_impl",
     "cuVS NN-descent backend is not available." CUVS_HINT},
    {B::cuvs_nndescent_self_float32_knn, "cuvs_nndescent_self_float32_knn_impl",
     "cuVS float32 NN-descent backend is not available." CUVS_HINT},
    {B::cuvs_hnsw_knn, "cuvs_hnsw_knn_impl", kCuvsHnsw},
    {B::cuvs_hnsw_float32_knn, "cuvs_hnsw_float32_knn_impl", kCuvsHnsw},
    {B::cuvs_ivf_flat_knn, "cuvs_ivf_flat_knn_impl",
     "Direct cuVS IVF-Flat backend is not available." CUVS_HINT},
    {B::cuvs_ivf_flat_float32_knn, "cuvs_ivf_flat_float32_knn_impl",
     "Direct cuVS float32 IVF-Flat backend is not available." CUVS_HINT},
    {B::cuvs_ivf_pq_knn, "cuvs_ivf_pq_knn_impl",
     "Direct cuVS IVF-PQ backend is not available." CUVS_HINT
     " IVF-PQ is explicit-only and intended for GPU memory pressure."},
    {B::cuvs_ivf_pq_float32_knn, "cuvs_ivf_pq_float32_knn_impl",
     "Direct cuVS float32 IVF-PQ backend is not available." CUVS_HINT
     " IVF-PQ is explicit-only and intended for GPU memory pressure."},
    {B::cuvs_ivf_pq_index_build_float32, "cuvs_ivf_pq_index_build_float32_impl",
     "Direct cuVS float32 IVF-PQ fitted indexes are not available." CUVS_HINT},
    {B::cuvs_ivf_pq_index_search_float32, "cuvs_ivf_pq_index_search_float32_impl",
     "Direct cuVS float32 IVF-PQ fitted-index search is not available." CUVS_HINT},
    {B::cuvs_kmeans, "cuvs_kmeans_impl", "cuVS k-means backend is not available." CUVS_HINT},
    {B::cuda_nn, "cuda_nn_impl", kCudaNn},
    {B::cuda_nn_float32, "cuda_nn_float32_impl", kCudaNn},
    {B::cuda_nn_float32_gpu, "cuda_nn_float32_gpu_impl", kCudaGpuResident},
    {B::cuda_gpu_knn_to_host, "cuda_gpu_knn_to_host_impl", kCudaGpuResident},
    {B::cuda_gpu_knn_sample_to_host, "cuda_gpu_knn_sample_to_host_impl",
     "GPU-resident CUDA KNN sampling requires CUDA support."},
    {B::cuda_row_candidate_knn, "cuda_row_candidate_knn_impl", kCudaRowCandidate},
    {B::cuda_row_candidate_knn_float32, "cuda_row_candidate_knn_float32_impl", kCudaRowCandidate},
    {B::cuda_grid_self_knn, "cuda_grid_self_knn_impl",
     "CUDA grid KNN is available only when the package is built with CUDA support."},
    {B::cuda_grid_self_knn_float32, "cuda_grid_self_knn_float32_impl",
     "CUDA float32 grid KNN is available only when the package is built with CUDA support."},
    {B::vondrel_metal_knn, "vondrel_metal_knn_impl",
     "Metal KNN requires a Metal-enabled macOS Vondrel build."},
    {B::vondrel_metal_query_knn, "vondrel_metal_query_knn_impl",
     "Metal query KNN requires a Metal-enabled macOS Vondrel build."},
};
#undef CUVS_HINT

// Walks the table during compilation and compares each row's enumerator value with its position.
// If the first two rows were swapped, row 0 would hold value 1 and the result would be false.
constexpr bool rows_in_enum_order() {
    for (std::size_t i = 0; i < sizeof(kTable) / sizeof(kTable[0]); ++i) {
        if (static_cast<std::size_t>(kTable[i].body) != i) return false;
    }
    return true;
}
// The order test alone would accept a table whose last row is absent, since the remaining rows
// still match their positions. Comparing the row count with GpuBody::count closes that gap, so an
// enumerator added without a row stops the build.
static_assert(sizeof(kTable) / sizeof(kTable[0]) == stub_table_size(), "one row per GPU body");
// Together with the count, this makes every enumerator below count a valid index to its own row,
// which stub_text() relies on.
static_assert(rows_in_enum_order(), "stub rows follow the GpuBody order");

}  // namespace

// The array length is lost in the returned pointer, so a caller walking the rows has to stop at
// stub_table_size().
const StubEntry* stub_table() { return kTable; }

// Constant-time and without a range test: body must be a real enumerator. GpuBody::count is one
// past the last row and is not a valid argument.
const char* stub_text(GpuBody body) { return kTable[static_cast<std::size_t>(body)].text; }

// The match is exact and includes the suffix: "cuda_nn_impl" finds its text, while "cuda_nn" gives
// nullptr. Callers must handle nullptr before using the result as a string.
const char* stub_text_by_name(const std::string& name) {
    for (const StubEntry& e : kTable) {
        // Comparing through std::string tests the characters, not the pointer addresses.
        if (name == e.name) return e.text;
    }
    return nullptr;
}

// The exception keeps its own copy of the text. The function never returns, so a caller needs no
// result value after it.
void stop_unavailable(GpuBody body) { throw std::runtime_error(stub_text(body)); }

}  // namespace gpu
}  // namespace vondrel
