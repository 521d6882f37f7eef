// NN-descent candidate matrices: for every processed row, its listed
// neighbours, the leading neighbours of some of them and, on request, the
// rows that list it (with their leading neighbours), without repeats. No
// distance is computed. Works on a column-major n x K matrix of 1-based rows;
// entries outside 1..n, self entries and repeats are skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vondrel {

struct CandidateMatrixRequest {
    const std::int32_t* indices = nullptr;  // column-major n x K
    std::size_t n = 0, K = 0;
    const int* flags = nullptr;             // R logical n x K, or null (TRUE == 1 counts)
    std::size_t sources = 1;                // S, clamped
    std::size_t neighbors = 1;              // N, clamped
    bool use_reverse = false;
    bool active_only = false;               // flagged source columns, inactive rows not expanded
    bool subset = false;                    // only active rows are processed
};

struct CandidateMatrix {
    std::size_t rows = 0;
    std::size_t width = 0;                 // W
    std::vector<std::int32_t> values;      // column-major rows x W, 0 in unused slots
    double mean_unique = 0.0;
    std::size_t active_rows = 0;           // active rows (every row when flags are absent)
    std::vector<std::int32_t> query_rows;  // subset: 1-based processed rows
};

// Refuses an empty matrix; flags must match its shape.
void check_candidate_matrix_shape(std::size_t n, std::size_t K, bool has_flags, std::size_t flag_rows,
                                  std::size_t flag_cols);
std::size_t clamp_candidate_count(int value, std::size_t K);

// Reverse lists with `cap` slots per row: counts[b] 1-based rows j whose row
// lists b, in ascending j (a row that lists b twice is recorded twice).
void build_reverse_candidate_lists(const std::int32_t* indices, std::size_t n, std::size_t K, std::size_t cap,
                                   std::vector<std::int32_t>& counts, std::vector<std::int32_t>& items);

CandidateMatrix build_candidate_matrix(const CandidateMatrixRequest& req);

}  // namespace vondrel
