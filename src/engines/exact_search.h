// Exact brute-force k-nearest-neighbour search in four metrics. Plain C++:
// reads column-major double matrices and writes column-major result arrays
// that the caller owns.
#pragma once

#include <cstdint>

namespace vondrel {

struct ExactSearchRequest {
    const double* data = nullptr;    // n x cols, column-major
    std::int64_t n = 0;
    const double* points = nullptr;  // nq x cols, column-major
    std::int64_t nq = 0;
    int cols = 0;
    bool same_input = false;  // points is data (one payload, nq == n)
    int metric = 0;           // ExactMetric
    bool squared = false;
    bool exclude_self = false;
    int k = 1;
    int workers = 1;             // already resolved (at most one per query row)
    int reference_workers = 1;   // workers when the reference is split (few queries)
    bool row_major_copy = false;  // work on packed copies rather than in place
};

// Whether the search copies its inputs and the bytes that copy takes, from
// the sizes and the VONDREL_NN_ROW_MAJOR / VONDREL_NN_ROW_MAJOR_MAX_MB
// settings read now.
struct RowMajorCopyDecision {
    bool copy = false;
    double bytes = 0;
};
RowMajorCopyDecision decide_row_major_copy(std::int64_t n, std::int64_t nq, int cols, bool same_input);

// Fills indices (1-based rows) and distances, both nq x k column-major.
void exact_search(const ExactSearchRequest& request, std::int32_t* indices, double* distances);

}  // namespace vondrel
