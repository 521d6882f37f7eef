// Out-of-core reorder of a KNN graph stored in posting (grouped) order back
// into row order. Rows are distributed by row number into at most 32
// partition files in a work directory next to the output, partitions still
// larger than bucket_rows are split again, and each small partition is sorted
// in memory and appended to the outputs. Memory is bounded by read_rows and
// bucket_rows. Plain C++; the interrupt poll is the shared one.
#pragma once

#include <cstdint>
#include <string>

namespace vondrel {

// Name and exact content (with its line feed) of the work directory's marker.
constexpr const char* kReorderMarkerName = "Zentrovale-reorder-v1";
constexpr const char* kReorderMarkerText = "Zentrovale-reorder-v1\n";
constexpr const char* kReorderWorkSuffix = ".reorder-work";

struct GraphReorderRequest {
    std::string posting_ids_path;
    std::string grouped_indices_path;
    std::string grouped_distances_path;
    std::string output_indices_path;
    std::string output_distances_path;
    double n_vertices = 0;
    int k = 0;
    int bucket_rows = 0;
    int read_rows = 0;
    bool restart_work = false;
};

// Throws std::runtime_error with the operation's messages; the work
// directory is removed on every exit after it was created.
void reorder_posting_graph_impl(const GraphReorderRequest& request);

}  // namespace vondrel
