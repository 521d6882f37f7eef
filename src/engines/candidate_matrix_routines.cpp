// .Call glue of the NN-descent candidate matrices.
#include <Rcpp.h>

#include <climits>
#include <cstdint>

#include "engines/candidate_matrix.h"
#include "interface/named_list.h"

namespace {

// The plain form ignores the reverse and active-only switches and omits their attributes. Only
// subset limits which rows are processed.
enum class Form { plain, adaptive, subset };

// K + S*N, plus (N + 1)*S with reverse lists; NA when beyond R's integer range.
int raw_candidate_columns(std::size_t K, std::size_t S, std::size_t N, bool reverse) {
    // Summed in floating point so that large counts cannot wrap before the range test. With K =
    // 15, S = 5 and N = 5 the total is 15 + 25 = 40, and reverse lists add 6 * 5 = 30 for 70.
    const long double total = static_cast<long double>(K) + static_cast<long double>(S) * N +
                              (reverse ? static_cast<long double>(N + 1) * S : 0.0L);
    return total > INT_MAX ? NA_INTEGER : static_cast<int>(total);
}

// The full result is left in built, so the subset entry point can still read query_rows after the
// R matrix is made.
Rcpp::IntegerMatrix candidate_matrix(const Rcpp::IntegerMatrix& indices, const Rcpp::LogicalMatrix* flags,
                                     int sources, int neighbors, bool use_reverse, bool active_only, Form form,
                                     vondrel::CandidateMatrix& built) {
    const std::size_t n = static_cast<std::size_t>(indices.nrow()), K = static_cast<std::size_t>(indices.ncol());
    // Runs before anything is clamped or read. Absent flags pass 0 x 0 along with has_flags =
    // false.
    vondrel::check_candidate_matrix_shape(n, K, flags != nullptr, flags ? flags->nrow() : 0, flags ? flags->ncol() : 0);
    vondrel::CandidateMatrixRequest req;
    req.indices = INTEGER(indices);
    req.n = n;
    req.K = K;
    req.flags = flags ? LOGICAL(*flags) : nullptr;
    // The clamped counts, not the caller's, also feed raw_candidate_columns and the attributes
    // below, so R sees what was really used.
    req.sources = vondrel::clamp_candidate_count(sources, K);
    req.neighbors = vondrel::clamp_candidate_count(neighbors, K);
    req.use_reverse = form != Form::plain && use_reverse;
    req.active_only = form != Form::plain && active_only;
    req.subset = form == Form::subset;
    built = vondrel::build_candidate_matrix(req);

    Rcpp::IntegerMatrix out(static_cast<int>(built.rows), static_cast<int>(built.width));
    // Both sides are column-major with the same shape, so one flat copy keeps every entry in
    // place.
    std::copy(built.values.begin(), built.values.end(), INTEGER(out));
    out.attr("mean_unique_candidates") = built.mean_unique;
    out.attr("max_unique_candidates") = static_cast<int>(built.width);
    out.attr("raw_candidate_columns") = raw_candidate_columns(K, req.sources, req.neighbors, req.use_reverse);
    if (form != Form::plain) {
        // The active count is reported only when it restricted the work; otherwise the attribute
        // is the full row count n.
        out.attr("active_rows") = static_cast<int>(req.active_only ? built.active_rows : n);
        out.attr("use_reverse") = req.use_reverse;
        out.attr("active_only") = req.active_only;
        out.attr("sources") = static_cast<int>(req.sources);
        out.attr("neighbors") = static_cast<int>(req.neighbors);
    }
    out.attr("candidate_layout") = "compiled_column_major_compact";
    out.attr("reverse_storage") = req.use_reverse ? "flat_fixed_width" : "disabled";
    return out;
}

}  // namespace

SEXP nndescent_candidate_matrix_cpp(Rcpp::IntegerMatrix indices, int sources, int neighbors) {
    vondrel::CandidateMatrix built;
    return candidate_matrix(indices, nullptr, sources, neighbors, false, false, Form::plain, built);
}

SEXP nndescent_candidate_matrix_adaptive_cpp(Rcpp::IntegerMatrix indices, Rcpp::LogicalMatrix flags, int sources,
                                             int neighbors, bool use_reverse, bool active_only) {
    vondrel::CandidateMatrix built;
    return candidate_matrix(indices, &flags, sources, neighbors, use_reverse, active_only, Form::adaptive, built);
}

SEXP nndescent_candidate_matrix_adaptive_subset_cpp(Rcpp::IntegerMatrix indices, Rcpp::LogicalMatrix flags,
                                                    int sources, int neighbors, bool use_reverse) {
    vondrel::CandidateMatrix built;
    // active_only is fixed to true here, so the subset form has no switch for it.
    Rcpp::IntegerMatrix candidates =
        candidate_matrix(indices, &flags, sources, neighbors, use_reverse, true, Form::subset, built);
    // Gives the 1-based input row behind each row of candidates, which the compact matrix alone
    // would not tell.
    Rcpp::IntegerVector rows(built.query_rows.begin(), built.query_rows.end());
    vondrel::NamedList out;
    out.add("candidates", candidates).add("query_rows", rows);
    return out.build();
}
