// Exact re-rank of caller-given candidate rows, and plain dot products of
// listed row pairs. Plain C++ over row-major inputs (double, or float values
// widened to double before every operation).
#pragma once

#include <cstdint>

namespace vondrel {

template <typename T>
struct CandidateRerankRequest {
    const T* data = nullptr;    // n x cols, row-major
    std::int64_t n = 0;
    const T* points = nullptr;  // nq x cols, row-major
    std::int64_t nq = 0;
    int cols = 0;
    const std::int32_t* candidates = nullptr;  // nq x m, column-major, 1-based
    int m = 0;
    int metric = 0;  // ExactMetric
    bool squared = false;
    bool exclude_self = false;
    int k = 1;
    int workers = 1;
};

// Fills nq x k column-major results; unfilled slots get missing_index and +Inf.
template <typename T>
void candidate_rerank(const CandidateRerankRequest<T>& request, std::int32_t* indices, double* distances,
                      std::int32_t missing_index);

// out (nq x m, column-major): sum over columns of points[i, c] * data[id - 1, c]
// for id = indices[i, j]; missing_value where id is outside [1, n].
void inner_product_scores(const float* data, std::int64_t n, const float* points, std::int64_t nq, int cols,
                          const std::int32_t* indices, int m, int workers, double missing_value, double* out);

}  // namespace vondrel
