// Turns the labels and float distances of a FAISS search (row-major, nq x
// k_search) into the k reported columns of each query, column-major as R
// stores matrices. Plain C++; the loop runs on OpenMP threads and never
// throws.
#pragma once

#include <cstdint>

namespace vondrel {

struct FaissKnnConversion {
    const std::int64_t* labels = nullptr;  // nq x k_search, -1 marks an empty slot
    const float* distances = nullptr;      // nq x k_search
    std::int64_t nq = 0;
    int k_search = 0;
    int k = 0;              // reported columns, at most k_search
    bool skip_self = false; // drop the entry whose label is the query's own row
    int mode = 0;           // DistanceOutputMode
    int n_threads = 1;
};

// Fills out_indices (1-based) and exactly one of out_double / out_float
// (nq x k, column-major). Returns false when some row had fewer than k usable
// entries (the output is then incomplete).
bool convert_faiss_knn_rows(const FaissKnnConversion& in, int* out_indices, double* out_double,
                            float* out_float);

// Ordering of two columns a and b of row `row` of n x k column-major
// matrices: finite distance and non-NA index before the rest, then by
// distance, then by index (as signed integers).
bool faiss_knn_entry_less(const int* indices, const double* distances, std::int64_t n,
                          std::int64_t row, int a, int b);

// Re-sorts every row in place by faiss_knn_entry_less.
void faiss_sort_knn_rows(int* indices, double* distances, std::int64_t n, int k);

}  // namespace vondrel
