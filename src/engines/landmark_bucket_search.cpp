/*
 * Groups rows by bucket id and ranks, for each query, the rows that share an id with it.
 * build_bucket_table must run first; landmark_bucket_search then looks each probed id up in that
 * table, passes unseen members through a bounded heap, and widens to all rows if the heap is not
 * full. The check functions are separate steps for the caller, because the search uses ids, query
 * rows and k as given. During the search the table is only read, and each worker has its own
 * stamps and heap.
 */
#include "engines/landmark_bucket_search.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "engines/neighbor_heap.h"
#include "engines/visited_stamps.h"
#include "engines/worker_runner.h"

namespace vondrel {

void check_landmark_bucket_shape(std::size_t n, std::size_t bucket_rows, std::size_t columns, long long query_count,
                                 int k) {
    if (n < 2) throw std::invalid_argument("data must have at least two rows");
    if (bucket_rows != n) throw std::invalid_argument("projection_indices row count must match data");
    if (columns < 1) throw std::invalid_argument("projection_indices must have at least one column");
    // Only zero is refused, so the negative count that stands for a self-search passes.
    if (query_count == 0) throw std::invalid_argument("query_rows must contain at least one row");
    // The limit of n - 1 ensures that the scan over all rows has enough candidates besides the
    // query itself to fill k slots.
    if (k < 1 || static_cast<std::size_t>(k) > n - 1) throw std::invalid_argument("k must be in [1, nrow(data) - 1]");
}

std::size_t clamp_bucket_columns(int value, std::size_t columns) {
    // Tested before the cast, since a negative int would become a huge unsigned value. With 4
    // columns, -3 gives 1 and 9 gives 4.
    if (value < 1) return 1;
    return std::min(static_cast<std::size_t>(value), columns);
}

void check_landmark_query_rows(const std::int32_t* rows, std::size_t count, std::size_t n) {
    for (std::size_t j = 0; j < count; ++j) {
        if (rows[j] < 1 || static_cast<std::size_t>(rows[j]) > n)
            throw std::invalid_argument("query_rows must contain 1-based row indices");
    }
}

void check_bucket_ids(const std::int32_t* ids, std::size_t count) {
    for (std::size_t t = 0; t < count; ++t) {
        // R stores an integer NA as the smallest int, so this one comparison refuses it as well.
        if (ids[t] < 1) throw std::invalid_argument("projection_indices must be 1-based positive integers");
    }
}

namespace {

// True when row r repeats an id of an earlier bucket column.
bool repeats_earlier(const std::int32_t* buckets, std::size_t n, std::size_t r, std::size_t c) {
    // Only columns before c are compared, so the first occurrence counts as new: for ids 7, 3, 7
    // only the third column is a repeat.
    for (std::size_t e = 0; e < c; ++e)
        if (buckets[r + e * n] == buckets[r + c * n]) return true;
    return false;
}

// Binary search, so the ids must be sorted. A missing id is reported as ids.size(), which callers
// must test before they use the result as an index.
std::size_t find_bucket(const BucketTable& table, std::int32_t id) {
    const auto it = std::lower_bound(table.ids.begin(), table.ids.end(), id);
    if (it == table.ids.end() || *it != id) return table.ids.size();
    return static_cast<std::size_t>(it - table.ids.begin());
}

double euclidean(const double* a, const double* b, std::size_t d) {
    double s = 0.0;
    for (std::size_t j = 0; j < d; ++j) {
        const double diff = a[j] - b[j];
        s += diff * diff;
    }
    return std::sqrt(std::max(s, 0.0));
}

}  // namespace

BucketTable build_bucket_table(const std::int32_t* buckets, std::size_t n, std::size_t bucket_columns) {
    BucketTable table;
    table.ids.reserve(n * bucket_columns);
    for (std::size_t c = 0; c < bucket_columns; ++c)
        for (std::size_t r = 0; r < n; ++r) table.ids.push_back(buckets[r + c * n]);
    std::sort(table.ids.begin(), table.ids.end());
    table.ids.erase(std::unique(table.ids.begin(), table.ids.end()), table.ids.end());

    // Remembers the bucket of each row and column so that the second pass need not search again.
    // It is laid out by row, unlike the column-major bucket matrix.
    std::vector<std::size_t> slot(n * bucket_columns);
    table.offsets.assign(table.ids.size() + 1, 0);
    for (std::size_t r = 0; r < n; ++r) {
        for (std::size_t c = 0; c < bucket_columns; ++c) {
            if (repeats_earlier(buckets, n, r, c)) {
                // The out-of-range value marks a repeated id. Such an entry is not counted here
                // and is skipped when rows are placed; both passes must agree, or one list would
                // run into the next.
                slot[r * bucket_columns + c] = table.ids.size();
                continue;
            }
            const std::size_t b = find_bucket(table, buckets[r + c * n]);
            slot[r * bucket_columns + c] = b;
            ++table.offsets[b + 1];
        }
    }
    // Turns counts into start offsets: lists of 2, 1 and 3 rows are held as 0, 2, 1, 3 and become
    // 0, 2, 3, 6, the last being the total.
    for (std::size_t b = 0; b < table.ids.size(); ++b) table.offsets[b + 1] += table.offsets[b];
    table.rows.resize(table.offsets.back());
    std::vector<std::size_t> next(table.offsets.begin(), table.offsets.end() - 1);
    for (std::size_t r = 0; r < n; ++r) {
        for (std::size_t c = 0; c < bucket_columns; ++c) {
            const std::size_t b = slot[r * bucket_columns + c];
            // Rows are visited in ascending order and appended to their lists, which is what keeps
            // each list ascending.
            if (b < table.ids.size()) table.rows[next[b]++] = static_cast<std::int32_t>(r);
        }
    }
    return table;
}

// The table must be built from the same bucket matrix as the request. Both output arrays need room
// for query_count * k values.
void landmark_bucket_search(const LandmarkBucketRequest& req, const BucketTable& table,
                            const std::int32_t* query_rows_1based, std::size_t query_count, std::int32_t* indices,
                            double* distances) {
    const std::size_t n = req.n, d = req.d, k = req.k;
    struct Scratch {
        explicit Scratch(std::size_t rows, std::size_t k, std::size_t probes) : stamps(make_int32_stamps(rows)), heap(k) {
            probed.reserve(probes);
        }
        VisitedStamps<std::int32_t> stamps;
        BoundedHeap<double> heap;
        std::vector<std::int32_t> probed;
    };
    std::vector<Scratch> scratch;
    scratch.reserve(static_cast<std::size_t>(req.workers));
    for (int w = 0; w < req.workers; ++w) scratch.emplace_back(n, k, req.probe_columns);

    run_row_blocks(query_count, req.workers, [&](int worker, std::size_t begin, std::size_t end) {
        Scratch& sc = scratch[static_cast<std::size_t>(worker)];
        for (std::size_t j = begin; j < end; ++j) {
            // q is the data row searched and j the output row. For query rows 5 and 2, j = 0
            // searches row 4 (0-based) and fills the first output row.
            const std::size_t q = query_rows_1based ? static_cast<std::size_t>(query_rows_1based[j] - 1) : j;
            const double* xq = req.data + q * d;
            sc.stamps.next_query();
            sc.stamps.mark(q);
            sc.heap.reset(k);
            sc.probed.clear();
            const auto offer = [&](std::size_t r) {
                // The stamp is tested before the distance is computed, so a row that shares
                // several buckets with the query is scored once and cannot fill two slots.
                if (sc.stamps.visit(r)) sc.heap.push(euclidean(xq, req.data + r * d, d), static_cast<std::int32_t>(r));
            };
            for (std::size_t c = 0; c < req.probe_columns; ++c) {
                const std::int32_t id = req.buckets[q + c * n];
                // A query may carry the same id in several columns, and its list needs walking
                // only once.
                if (std::find(sc.probed.begin(), sc.probed.end(), id) != sc.probed.end()) continue;
                sc.probed.push_back(id);
                const std::size_t b = find_bucket(table, id);
                // The table covers only the first bucket_columns columns, so an id from a later
                // probed column may have no list.
                if (b == table.ids.size()) continue;
                for (std::size_t t = table.offsets[b]; t < table.offsets[b + 1]; ++t)
                    offer(static_cast<std::size_t>(table.rows[t]));
            }
            // A heap below k has not yet rejected any row, so nothing is lost by going on with it,
            // and the stamps limit this pass to rows not scored so far.
            if (sc.heap.size() < k)
                for (std::size_t r = 0; r < n; ++r) offer(r);
            const std::vector<Neighbor<double>> best = sc.heap.take_sorted();
            for (std::size_t c = 0; c < best.size() && c < k; ++c) {
                indices[j + c * query_count] = best[c].row + 1;
                distances[j + c * query_count] = best[c].distance;
            }
        }
    });
}

}  // namespace vondrel
