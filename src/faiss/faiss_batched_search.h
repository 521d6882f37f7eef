// Searches the queries in batches, one index search per batch, writing each
// batch straight into its slice of the whole result. Plain C++ with FAISS.
#pragma once

#include <cstdint>
#include <functional>

#include "faiss/faiss_compat.h"

namespace faiss {
struct Index;
}

namespace vondrel {

struct FaissBatchedSearchResult {
    int batch_size = 1;  // the last batch size used (after any halving)
    int batches = 0;     // search calls that succeeded
};

// Queries per search call: "VONDREL_FAISS_GPU_QUERY_BATCH_SIZE" for a GPU
// index, else "VONDREL_FAISS_QUERY_BATCH_SIZE", when it begins with a positive
// decimal integer; else 16384 / 8192 (GPU) below 512 neighbours per query and
// 8192 / 4096 from 512 on. Never more than nq; read on every call.
int faiss_query_batch_size(std::int64_t nq, std::int64_t k, bool gpu);

// True when index_type names a GPU index ("GpuIndex...").
bool faiss_is_gpu_index_type(const char* index_type);

// One index search of `count` queries from query row `start`.
using FaissBatchSearch = std::function<void(std::int64_t start, std::int64_t count)>;

// The batch loop: calls search for consecutive batches of
// faiss_query_batch_size(nq, k, gpu) queries. With retry_out_of_memory a
// batch of 2 or more that fails with FAISS-GPU's temporary-memory overflow
// is retried from the same row with half the batch (the failed call is not
// counted); every other failure propagates. Plain C++.
FaissBatchedSearchResult run_faiss_query_batches(std::int64_t nq, std::int64_t k, bool gpu,
                                                 bool retry_out_of_memory,
                                                 const FaissBatchSearch& search);

// distances and labels hold nq x k values. With use_ivf_params and nprobe not
// NA the search passes SearchParametersIVF (nprobe = max(1, nprobe)). A GPU
// index whose batch fails for lack of temporary memory is retried with half
// the batch. FAISS failures propagate unchanged.
FaissBatchedSearchResult faiss_batched_search(const faiss::Index& index, const float* x,
                                              std::int64_t nq, int d, std::int64_t k,
                                              bool use_ivf_params, int nprobe, bool gpu,
                                              float* distances, faiss::idx_t* labels);

}  // namespace vondrel
