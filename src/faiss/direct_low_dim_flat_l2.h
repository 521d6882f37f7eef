// Exact squared-L2 search of an IndexFlatL2 of at most 3 dimensions without
// FAISS's search: one pass over the stored vectors per query with a bounded
// heap, ties to the smaller id. Plain C++ with FAISS.
#pragma once

#include <cstdint>

#include "faiss/faiss_compat.h"

namespace faiss {
struct IndexFlatL2;
}

namespace vondrel {

// Dimensions up to which the double driver takes this path.
constexpr int kDirectLowDimMax = 3;

// queries: nq x d row-major (d of the index); distances / labels nq x k_search,
// ascending (distance, id). Query rows are split over n_threads threads.
void direct_low_dim_flat_l2_search(const float* queries, std::int64_t nq,
                                   const faiss::IndexFlatL2& index, int k_search,
                                   float* distances, faiss::idx_t* labels, int n_threads);

}  // namespace vondrel
