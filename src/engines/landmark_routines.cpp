// .Call glue of the landmark-bucket and random-projection window searches.
#include <Rcpp.h>

#include <string>
#include <vector>

#include "engines/landmark_bucket_search.h"
#include "engines/projection_window_search.h"
#include "engines/worker_runner.h"
#include "interface/named_list.h"
#include "interface/row_major_copy.h"

namespace {

// Holds the two R result matrices so that both entry points can build their own list from one
// search.
struct BucketResult {
    Rcpp::IntegerMatrix indices;
    Rcpp::NumericMatrix distances;
};

// Shared by the full and subset searches; a null query_rows means that every data row is a query.
// All checks run before the data is copied or results are allocated, so bad input costs little.
BucketResult run_bucket_search(const Rcpp::NumericMatrix& data, const Rcpp::IntegerMatrix& projection_indices,
                               const Rcpp::IntegerVector* query_rows, int k, int bucket_columns, int probe_columns,
                               bool parallel, int n_threads) {
    const std::size_t n = static_cast<std::size_t>(data.nrow());
    const std::size_t m = static_cast<std::size_t>(projection_indices.ncol());
    // The value -1 keeps a self-search apart from an empty subset, whose count of 0 is refused by
    // the shape check.
    const long long queries = query_rows ? static_cast<long long>(query_rows->size()) : -1;
    vondrel::check_landmark_bucket_shape(n, static_cast<std::size_t>(projection_indices.nrow()), m, queries, k);
    vondrel::LandmarkBucketRequest req;
    req.n = n;
    req.d = static_cast<std::size_t>(data.ncol());
    req.columns = m;
    // Clamping relies on the shape check having established that m is at least 1; otherwise the
    // upper bound would be 0.
    req.bucket_columns = vondrel::clamp_bucket_columns(bucket_columns, m);
    req.probe_columns = vondrel::clamp_bucket_columns(probe_columns, m);
    req.k = static_cast<std::size_t>(k);
    const std::size_t query_count = query_rows ? static_cast<std::size_t>(queries) : n;
    if (query_rows) vondrel::check_landmark_query_rows(INTEGER(*query_rows), query_count, n);
    req.buckets = INTEGER(projection_indices);
    // Covers the whole matrix, so a bad id is refused even in a column that neither clamped count
    // reaches.
    vondrel::check_bucket_ids(req.buckets, n * m);
    // Workers divide the queries, so a small subset of a large matrix is sized by its own count
    // and not by n.
    req.workers = vondrel::resolve_worker_count(n_threads, query_count, parallel);

    // Owns the row-major copy that req.data points to, so it must live until the search returns.
    // The pointer is taken only after the copy, because filling the vector can move its storage.
    std::vector<double> rows;
    vondrel::copy_column_major_to_row_major_double(REAL(data), rows, data.nrow(), data.ncol());
    req.data = rows.data();
    // Built from bucket_columns while the search reads probe_columns, so rows can be listed under
    // more or fewer ids than a query looks up.
    const vondrel::BucketTable table = vondrel::build_bucket_table(req.buckets, n, req.bucket_columns);

    BucketResult out{Rcpp::IntegerMatrix(static_cast<int>(query_count), k),
                     Rcpp::NumericMatrix(static_cast<int>(query_count), k)};
    vondrel::landmark_bucket_search(req, table, query_rows ? INTEGER(*query_rows) : nullptr, query_count,
                                    INTEGER(out.indices), REAL(out.distances));
    return out;
}

}  // namespace

SEXP landmark_candidate_knn_cpp(Rcpp::NumericMatrix data, Rcpp::IntegerMatrix projection_indices, int k,
                                int bucket_columns, int probe_columns, bool parallel, int n_threads) {
    // The null pointer selects the self-search, so the result has one row for each data row, in
    // data order.
    BucketResult r = run_bucket_search(data, projection_indices, nullptr, k, bucket_columns, probe_columns, parallel,
                                       n_threads);
    vondrel::NamedList out;
    out.add("indices", r.indices)
        .add("distances", r.distances)
        .add_string("seed_initialization", "random_projection_window_plus_row_fill")
        .add_string("candidate_layout", "flat_row_major_graph")
        .add_string("reverse_storage", "flat_fixed_width")
        .add_bool("distance_snapshot_copy", false);
    return out.build();
}

SEXP landmark_candidate_knn_subset_cpp(Rcpp::NumericMatrix data, Rcpp::IntegerMatrix projection_indices,
                                       Rcpp::IntegerVector query_rows, int k, int bucket_columns, int probe_columns,
                                       bool parallel, int n_threads) {
    BucketResult r = run_bucket_search(data, projection_indices, &query_rows, k, bucket_columns, probe_columns,
                                       parallel, n_threads);
    vondrel::NamedList out;
    // query_rows is returned unchanged, still 1-based, so that result row j can be matched to the
    // data row it answers. Duplicate query rows are not merged and each gets its own result row.
    out.add("indices", r.indices).add("distances", r.distances).add("row_ids", query_rows);
    return out.build();
}

// Searches one matrix for the neighbours of another, so rows of the result follow queries and the
// indices refer to landmarks.
SEXP landmark_projection_knn_approx_cpp(Rcpp::NumericMatrix landmarks, Rcpp::NumericMatrix queries, int k,
                                        int n_projections, int window, int seed, bool parallel, int n_threads) {
    const std::size_t nl = static_cast<std::size_t>(landmarks.nrow());
    const std::size_t nq = static_cast<std::size_t>(queries.nrow());
    const std::size_t d = static_cast<std::size_t>(landmarks.ncol());
    // Comes first because the later steps cast, clamp and allocate from these sizes and from k.
    vondrel::check_projection_search_shape(nl, nq, d, static_cast<std::size_t>(queries.ncol()), k);
    const int workers = vondrel::resolve_worker_count(n_threads, nq, parallel);
    const vondrel::ProjectionSearchSettings s =
        vondrel::clamp_projection_settings(nl, k, n_projections, window, seed, workers);
    // Needs the clamped settings, which already carry the resolved worker count, so it has to
    // follow them.
    const int score_threads = vondrel::projection_score_threads(s, nl, nq, d);

    std::vector<float> lm, qs;
    // Both matrices are narrowed to single precision and turned row by row. The search sees only
    // these copies, so its distances have float input behind them even though they are returned as
    // doubles.
    vondrel::copy_column_major_to_row_major_float(REAL(landmarks), lm, landmarks.nrow(), landmarks.ncol(), false, 1);
    vondrel::copy_column_major_to_row_major_float(REAL(queries), qs, queries.nrow(), queries.ncol(), false, 1);
    Rcpp::IntegerMatrix indices(static_cast<int>(nq), k);
    Rcpp::NumericMatrix distances(static_cast<int>(nq), k);
    vondrel::projection_window_search(lm.data(), nl, qs.data(), nq, d, s, score_threads, INTEGER(indices),
                                      REAL(distances));

    vondrel::NamedList out;
    // The projection count and window come from the clamped settings, so the caller sees what was
    // applied and not what was asked for. The stamp figure counts two bytes per landmark: 524,288
    // landmarks report 1 MB for each thread.
    out.add("indices", indices)
        .add("distances", distances)
        .add_int("n_projections", static_cast<int>(s.projections))
        .add_int("window", static_cast<int>(s.window))
        .add_int("n_threads", workers)
        .add_int("score_threads", score_threads)
        .add_double("visited_stamp_mb_per_thread", static_cast<double>(nl) * 2.0 / 1048576.0);
    return out.build();
}
