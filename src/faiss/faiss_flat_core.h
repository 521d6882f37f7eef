// Exact FAISS Flat search of row-major float rows: IndexFlatL2 for
// "euclidean", IndexFlatIP for "inner_product", "cosine" and "correlation"
// (rows already normalised by the caller). The index lives for the call.
// R-facing (returns the result list); R's thread only.
#pragma once

#include <string>

#include "faiss/faiss_result_list.h"

namespace vondrel {

// data: n x d rows, queries: nq x d rows. Reports "exact" TRUE and the search
// diagnostics; with float storage the list holds the element "distance_type"
// but (after the appends) not the attribute. FAISS failures are raised as
// "FAISS float32 Flat search failed: <what>".
FaissResultList faiss_flat_float32_search(const float* data, int n, int d, const float* queries,
                                          int nq, int k, bool exclude_self, bool points_are_data,
                                          int n_threads, const std::string& metric,
                                          bool float_storage);

}  // namespace vondrel
