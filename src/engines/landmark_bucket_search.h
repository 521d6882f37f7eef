// Landmark-bucket search: every data row carries bucket ids; a query row is
// searched exactly (double Euclidean) among the rows that share one of its
// probed buckets, and among all rows when those are fewer than k.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vondrel {

// Bucket lists keyed by the distinct ids in use, so the table grows with the
// rows given, not with the largest id.
struct BucketTable {
    std::vector<std::int32_t> ids;       // distinct ids, ascending
    std::vector<std::size_t> offsets;    // ids.size() + 1
    std::vector<std::int32_t> rows;      // each list ascending, a row once per distinct id
};

struct LandmarkBucketRequest {
    const double* data = nullptr;            // row-major n x d
    std::size_t n = 0, d = 0;
    const std::int32_t* buckets = nullptr;   // column-major n x m, 1-based ids
    std::size_t columns = 0;                 // m
    std::size_t bucket_columns = 1;          // clamped
    std::size_t probe_columns = 1;           // clamped
    std::size_t k = 1;
    int workers = 1;
};

// Checks in order: row counts, columns, (subset) query count, k. query_count
// is negative for the self-search.
void check_landmark_bucket_shape(std::size_t n, std::size_t bucket_rows, std::size_t columns, long long query_count,
                                 int k);
// Clamps a column count to [1, columns].
std::size_t clamp_bucket_columns(int value, std::size_t columns);
// 1-based query rows within [1, n].
void check_landmark_query_rows(const std::int32_t* rows, std::size_t count, std::size_t n);
// Every id at least 1 (NA included in the refusal).
void check_bucket_ids(const std::int32_t* ids, std::size_t count);

BucketTable build_bucket_table(const std::int32_t* buckets, std::size_t n, std::size_t bucket_columns);

// Answers queries (0-based rows; null means every row, in order) into
// column-major count x k arrays.
void landmark_bucket_search(const LandmarkBucketRequest& req, const BucketTable& table,
                            const std::int32_t* query_rows_1based, std::size_t query_count, std::int32_t* indices,
                            double* distances);

}  // namespace vondrel
