// Native records behind the two kinds of FAISS index handle. Plain C++: the R
// objects that carry them are made in index_handles.h. A record owns its index;
// deleting the record deletes the index (through its virtual destructor).
#pragma once

#include <faiss/Index.h>
#include <faiss/IndexHNSW.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <string>

namespace vondrel {

constexpr int kMissingInt = INT_MIN;  // R's NA_integer_

struct HnswIndexHandle {
    std::unique_ptr<faiss::IndexHNSWFlat> index;
    int n = 0;
    int p = 0;
    int m = 0;
    int ef_construction = 0;
    int ef_search = 0;
    int requested_m = 0;
    int requested_ef_construction = 0;
    int requested_ef_search = 0;
    int n_threads = 1;
    int distance_output_mode = 0;  // DistanceOutputMode code
    std::string metric;
    std::string input_layout;
    bool input_owns_data = false;
    std::int64_t search_call_count = 0;
};

struct FittedFaissIndex {
    std::unique_ptr<faiss::Index> index;
    std::string kind;
    std::string index_type;
    int n = kMissingInt;
    int p = kMissingInt;
    int nlist = kMissingInt;
    int nprobe = kMissingInt;
    int requested_nlist = kMissingInt;
    int requested_nprobe = kMissingInt;
    int pq_m = kMissingInt;
    int pq_nbits = kMissingInt;
    int requested_pq_m = kMissingInt;
    int requested_pq_nbits = kMissingInt;
    int graph_degree = kMissingInt;
    int search_width = kMissingInt;
    int requested_graph_degree = kMissingInt;
    int requested_search_width = kMissingInt;
    int build_type = kMissingInt;
    int requested_build_type = kMissingInt;
    int n_iter = kMissingInt;
    int requested_n_iter = kMissingInt;
    int gk = kMissingInt;
    int refine_factor = kMissingInt;
    int requested_refine_factor = kMissingInt;
    int bbs = kMissingInt;
    int requested_bbs = kMissingInt;
    int max_threads = kMissingInt;
    int distance_output_mode = 0;  // DistanceOutputMode code
    std::string metric;
    std::string input_layout;
    bool input_owns_data = false;
    bool index_trained = false;
    bool centroids_trained = false;
    bool inverted_lists_built = false;
    bool pq_codebooks_trained = false;
    bool pq_codes_built = false;
    int build_train_call_count = kMissingInt;
    int build_pq_train_call_count = kMissingInt;
};

}  // namespace vondrel
