// .Call glue of the exact search: validates, allocates the results, calls
// the engine and sets the layout diagnostics.
#include <Rcpp.h>

#include <stdexcept>
#include <string>

#include "engines/exact_search.h"
#include "engines/worker_runner.h"
#include "interface/metric_code.h"
#include "interface/named_list.h"

// Throws on bad arguments before any result is allocated. The engine writes straight into the two
// R matrices.
SEXP nn_cpp(Rcpp::NumericMatrix data, Rcpp::NumericMatrix points, int k, std::string metric, bool squared,
            bool sort_results, double unused, bool parallel, int n_threads, bool exclude_self) {
    (void)sort_results;  // the k results always come out sorted
    (void)unused;
    const std::int64_t n = data.nrow(), nq = points.nrow();
    const int cols = data.ncol();
    if (points.ncol() != cols) throw std::invalid_argument("data and points must have the same number of columns");
    if (exclude_self && nq != n)
        throw std::invalid_argument("exclude_self is only valid when data and points have the same number of rows");
    // A query that may not match itself has one candidate fewer: with n = 5, k may go up to 4.
    const std::int64_t available = exclude_self ? n - 1 : n;
    if (k < 1 || k > available) throw std::invalid_argument("k must be in the available neighbor range");
    const vondrel::MetricCode code = vondrel::metric_code_from_name(metric);

    Rcpp::IntegerMatrix indices(static_cast<int>(nq), k);
    Rcpp::NumericMatrix distances(static_cast<int>(nq), k);
    // Multiplied as doubles so that large sizes cannot overflow. 1000 queries on 1000 rows of one
    // column just reach the threshold.
    const bool threaded = parallel && static_cast<double>(nq) * static_cast<double>(n) * cols >= 1e6;
    // Compares addresses, not contents: an equal but separate matrix counts as different input and
    // is prepared on its own.
    const bool same = nq == n && data.begin() == points.begin();
    const vondrel::RowMajorCopyDecision copy = vondrel::decide_row_major_copy(n, nq, cols, same);

    vondrel::ExactSearchRequest request;
    request.data = data.begin();
    request.n = n;
    request.points = points.begin();
    request.nq = nq;
    request.cols = cols;
    request.same_input = same;
    // The engine compares this number with the ExactMetric constants, so both enumerations must
    // number the metrics alike.
    request.metric = static_cast<int>(code);
    request.squared = squared;
    request.exclude_self = exclude_self;
    request.k = k;
    request.workers = vondrel::resolve_worker_count(n_threads, static_cast<std::size_t>(nq), threaded);
    // Few queries: the reference is split instead, so every requested worker has work.
    request.reference_workers = vondrel::resolve_worker_count(n_threads, static_cast<std::size_t>(n / 16 + 1), threaded);
    request.row_major_copy = copy.copy;
    vondrel::exact_search(request, indices.begin(), distances.begin());

    Rcpp::List out = vondrel::NamedList().add("indices", indices).add("distances", distances).build();
    out.attr("memory_layout") = copy.copy ? "row_major_contiguous" : "r_column_major";
    out.attr("row_major_copy") = copy.copy;
    // In units of 1048576 bytes, from the estimate for doubles even when the engine packs int16
    // values.
    out.attr("row_major_copy_mb") = copy.copy ? copy.bytes / 1048576.0 : 0.0;
    return out;
}
