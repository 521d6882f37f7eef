/*
 * Splits a query set into consecutive batches and runs one index search per batch, so that a
 * single call never has to take the whole set. The batch size comes from the environment or from
 * defaults that depend on the device and on k. The loop knows nothing of FAISS indexes: it calls
 * back with a row range, and the FAISS entry point supplies a callback that writes into the
 * caller's arrays.
 */
#include "faiss/faiss_batched_search.h"

#include <faiss/Index.h>
#include <faiss/IndexIVF.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

namespace vondrel {
namespace {

// A value that begins with a positive decimal integer, else 0.
long long batch_size_from_env(const char* variable) {
    const char* v = std::getenv(variable);
    if (v == nullptr || *v == '\0') return 0;
    // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // otherwise be taken for an overflow.
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(v, &end, 10);
    if (end == v) return 0;  // no digit read
    // Only a positive overflow becomes the largest size; a negative one stays below 1 and ends as
    // 0, meaning unset.
    if (errno == ERANGE && value > 0) value = INT_MAX;
    if (value > INT_MAX) value = INT_MAX;
    return value >= 1 ? value : 0;
}

bool is_gpu_out_of_memory(const char* what) {
    return std::strstr(what, "TemporaryMemoryOverflow") != nullptr &&
           std::strstr(what, "cudaMalloc error out of memory") != nullptr;
}

}  // namespace

bool faiss_is_gpu_index_type(const char* index_type) {
    return std::strncmp(index_type, "GpuIndex", 8) == 0;
}

int faiss_query_batch_size(std::int64_t nq, std::int64_t k, bool gpu) {
    const long long from_env = batch_size_from_env(gpu ? "VONDREL_FAISS_GPU_QUERY_BATCH_SIZE"
                                                       : "VONDREL_FAISS_QUERY_BATCH_SIZE");
    long long size = from_env;
    if (size == 0) {
        const bool wide = k >= 512;
        size = gpu ? (wide ? 4096 : 8192) : (wide ? 8192 : 16384);
    }
    // Example: 1000 queries with k = 10 on the CPU start from 16384 and end at 1000. The floor of
    // 1 keeps the loop advancing.
    return static_cast<int>(std::max<long long>(1, std::min<long long>(size, nq)));
}

FaissBatchedSearchResult run_faiss_query_batches(std::int64_t nq, std::int64_t k, bool gpu,
                                                 bool retry_out_of_memory,
                                                 const FaissBatchSearch& search) {
    FaissBatchedSearchResult result;
    if (nq < 1) return result;
    result.batch_size = faiss_query_batch_size(nq, k, gpu);
    std::int64_t start = 0;
    while (start < nq) {
        const std::int64_t nb = std::min<std::int64_t>(result.batch_size, nq - start);
        try {
            search(start, nb);
        } catch (const std::exception& e) {
            if (retry_out_of_memory && nb >= 2 && is_gpu_out_of_memory(e.what())) {
                // The smaller size stays in force for all later batches. Halving nb, not the old
                // size, matters for a short last batch: 100 rows left are retried as 50.
                result.batch_size = static_cast<int>(nb / 2);
                continue;
            }
            throw;
        }
        ++result.batches;
        start += nb;
    }
    return result;
}

FaissBatchedSearchResult faiss_batched_search(const faiss::Index& index, const float* x,
                                              std::int64_t nq, int d, std::int64_t k,
                                              bool use_ivf_params, int nprobe, bool gpu,
                                              float* distances, faiss::idx_t* labels) {
    faiss::SearchParametersIVF ivf_params;
    // INT_MIN is the value of R's NA_integer_, tested here without an R header.
    const bool with_params = use_ivf_params && nprobe != INT_MIN;
    if (with_params) {
        ivf_params.nprobe = static_cast<std::size_t>(std::max(1, nprobe));
        // Zero means no limit on the codes scanned, so nprobe alone bounds the work.
        ivf_params.max_codes = 0;
    }
    return run_faiss_query_batches(
        nq, k, gpu, gpu && !with_params, [&](std::int64_t start, std::int64_t nb) {
            // Offsets count from the first query: row 100 with k = 10 writes from element 1000.
            index.search(nb, x + start * d, k, distances + start * k, labels + start * k,
                         with_params ? &ivf_params : nullptr);
        });
}

}  // namespace vondrel
