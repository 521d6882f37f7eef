// Merge of one query batch's shard result into the two partial KNN graph
// files (ids and distances, rows x k, row-major, 0 / +Inf in empty slots).
// The first shard appends the batch's rows; later shards read them back,
// merge and rewrite them in place. Plain C++.
#pragma once

#include <cstdint>
#include <string>

namespace vondrel {

struct ShardMergeRequest {
    std::string indices_path;
    std::string distances_path;
    const int* indices = nullptr;        // column-major, indices_rows x indices_cols, 1-based within the shard
    const double* distances = nullptr;   // column-major, distances_rows x distances_cols
    std::uint64_t indices_rows = 0, indices_cols = 0;
    std::uint64_t distances_rows = 0, distances_cols = 0;
    double query_first = 0;
    double shard_first = 0;
    double shard_rows = 0;
    double n_vertices = 0;
    int k = 0;
    bool first_shard = false;
    double n_queries = 0;  // negative: n_vertices
    bool exclude_self = false;
};

// Throws std::runtime_error with the merge's messages.
void Vondrel_merge_knn_shard_impl(const ShardMergeRequest& request);

}  // namespace vondrel
