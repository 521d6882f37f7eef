// The two search drivers behind every one-shot FAISS route: validate the
// inputs, handle self-exclusion, train (when untrained) and add the data rows,
// search in batches, time both phases and build the result list with the
// search diagnostics. The caller builds the empty index and appends its own
// report to the returned list, then builds it. R-facing: R's thread only.
//
// Self-exclusion is by position: query row i drops data row i, so the two
// must have as many rows. With k = nrow(data) a row whose answer holds its
// own row ends short ("FAISS returned fewer neighbors than requested").
#pragma once

#include <Rcpp.h>

#include <string>

#include "faiss/faiss_result_list.h"

namespace faiss {
struct Index;
}

namespace vondrel {

// Neighbours asked of FAISS per query: k + 1 (at most n) with exclude_self.
int faiss_k_search(int k, int n, bool exclude_self);

// data and points: double matrices. index: empty, of dimension ncol(data),
// trained or not; stays the caller's. FAISS failures are raised as
// "FAISS <index_type> search failed: <what>". "IndexFlatL2" of at most 3
// columns takes the direct low-dimensional path.
FaissResultList faiss_knn_search_driver(faiss::Index& index, const Rcpp::NumericMatrix& data,
                                        const Rcpp::NumericMatrix& points, int k,
                                        bool exclude_self, int n_threads,
                                        const std::string& index_type, bool exact, int mode,
                                        int nlist, int nprobe, int graph_degree, int search_width);

// data and points: matrix arguments (double matrices or float32 objects),
// read without normalisation. distance_storage "double", "float" or
// "float32". Reports "exact" FALSE and the input diagnostics. FAISS failures:
// "FAISS <index_type> float32 search failed: <what>".
FaissResultList faiss_knn_search_driver_float32(faiss::Index& index, SEXP data, SEXP points, int k,
                                                bool exclude_self, int n_threads,
                                                const std::string& index_type, int mode,
                                                const std::string& distance_storage, int nlist,
                                                int nprobe, int graph_degree, int search_width);

// true for "float"/"float32", false for "double"; otherwise throws
// "`distance_storage` must be \"double\" or \"float\"".
bool faiss_float_storage(const std::string& distance_storage);

// Seconds on a monotonic clock since `start_ns` (from faiss_clock_ns()).
long long faiss_clock_ns();
double faiss_seconds_since(long long start_ns);

}  // namespace vondrel
