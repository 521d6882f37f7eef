// .Call glue of the embedding quality scores: converts, calls the plain C++
// scores and wraps their results.
#include <Rcpp.h>

#include <stdexcept>

#include "embedding/low_confidence_selection.h"
#include "embedding/neighbor_label_scores.h"
#include "embedding/pair_distances.h"
#include "embedding/silhouette_score.h"
#include "embedding/structure_score.h"
#include "interface/named_list.h"

namespace {

// The view borrows the R matrix's storage without copying, so it is valid only while that matrix
// is alive. The callers below keep theirs as parameters for the whole call.
vondrel::IndexMatrix index_view(const Rcpp::IntegerMatrix& m) {
    return vondrel::IndexMatrix{m.begin(), m.nrow(), m.ncol()};
}
vondrel::DoubleMatrix double_view(const Rcpp::NumericMatrix& m) {
    return vondrel::DoubleMatrix{m.begin(), m.nrow(), m.ncol()};
}

}  // namespace

double mean_neighbor_rank_error_cpp(Rcpp::IntegerMatrix high_indices, Rcpp::IntegerMatrix embed_indices, int k) {
    // NA_REAL is handed in as an argument, which keeps R's missing value out of the plain C++
    // score.
    return vondrel::mean_neighbor_rank_error(index_view(high_indices), index_view(embed_indices), k, NA_REAL);
}

SEXP majority_vote_knn_labels_cpp(Rcpp::IntegerMatrix indices, Rcpp::IntegerVector labels, int k, int n_labels) {
    // One label per row of indices, filled with NA beforehand, so a row the vote does not write
    // would read as missing.
    Rcpp::IntegerVector out(indices.nrow(), NA_INTEGER);
    vondrel::majority_vote_labels(index_view(indices), labels.begin(), labels.size(), k, n_labels, NA_INTEGER,
                                  out.begin());
    return out;
}

SEXP batch_entropy_cpp(Rcpp::IntegerMatrix indices, Rcpp::IntegerVector batch, int k, int n_batches) {
    const double value = vondrel::batch_entropy(index_view(indices), batch.begin(), batch.size(), k, n_batches, NA_REAL);
    // Both names carry the same number; the mixing score is not computed separately.
    Rcpp::NumericVector out = Rcpp::NumericVector::create(value, value);
    out.attr("names") = Rcpp::CharacterVector::create("batch_entropy", "batch_mixing_score");
    return out;
}

SEXP sampled_pair_distances_cpp(Rcpp::NumericMatrix data, Rcpp::IntegerVector a, Rcpp::IntegerVector b,
                                int n_threads) {
    // Only the length of a is passed on, so a shorter b would be read past its end without this
    // check.
    if (b.size() != a.size()) throw std::invalid_argument("a and b must have the same length");
    Rcpp::NumericVector out(a.size());
    const int workers = vondrel::pair_distance_workers(n_threads, a.size());
    vondrel::sampled_pair_distances(double_view(data), a.begin(), b.begin(), a.size(), workers, out.begin());
    return out;
}

SEXP knn_structure_score_cpp(Rcpp::NumericMatrix layout, Rcpp::IntegerMatrix indices, Rcpp::IntegerVector keep,
                             int preserve_k, Rcpp::IntegerVector labels, int n_labels) {
    // The request holds pointers into the R arguments, so it must not outlive this call.
    vondrel::StructureScoreRequest r;
    r.layout = double_view(layout);
    r.indices = index_view(indices);
    r.keep = keep.begin();
    r.n_keep = keep.size();
    r.preserve_k = preserve_k;
    r.labels = labels.begin();
    r.n_labels = labels.size();
    r.label_count = n_labels;
    // Runs before the scoring so that a bad request throws before any score work starts.
    vondrel::validate_structure_score(r);
    const vondrel::StructureScores s = vondrel::knn_structure_score(r, vondrel::structure_score_workers(r.n_keep));
    // Two kinds of absence are kept apart: with no row counted all five scores are NA, while
    // counted rows without any usable for accuracy give NaN for that score alone.
    const bool none = s.counted == 0;
    Rcpp::NumericVector out = Rcpp::NumericVector::create(
        none ? NA_REAL : s.knn_preservation, none ? NA_REAL : s.local_trustworthiness,
        none ? NA_REAL : s.local_continuity, none ? NA_REAL : s.structure_score,
        none ? NA_REAL : (s.accuracy_count > 0 ? s.embedding_knn_accuracy : R_NaN));
    // The names are matched to the values by position, so both lists must change together.
    out.attr("names") = Rcpp::CharacterVector::create("knn_preservation", "local_trustworthiness", "local_continuity",
                                                      "structure_score", "embedding_knn_accuracy");
    return out;
}

double silhouette_score_cpp(Rcpp::NumericMatrix layout, Rcpp::IntegerVector labels) {
    return vondrel::silhouette_score(double_view(layout), labels.begin(), labels.size(), NA_REAL);
}

SEXP select_low_confidence_rows_cpp(Rcpp::NumericVector confidence, Rcpp::IntegerVector excluded, double fraction) {
    const vondrel::LowConfidenceSelection s = vondrel::select_low_confidence_rows(
        confidence.begin(), confidence.size(), excluded.begin(), excluded.size(), fraction);
    vondrel::NamedList out;
    // Under the all policy rows is NULL, not an empty vector, so the caller can tell it from a
    // selection that picked nothing.
    if (s.all_policy) {
        out.add("rows", R_NilValue);
    } else {
        Rcpp::IntegerVector rows(s.rows.begin(), s.rows.end());
        out.add("rows", rows);
    }
    // The threshold becomes NA when the selection has none, so the list has the same entries under
    // both policies.
    out.add_string("policy", s.all_policy ? "all" : "low_confidence")
        .add_int("selected", static_cast<int>(s.selected))
        .add_double("selected_fraction", s.selected_fraction)
        .add_double("confidence_threshold", s.has_threshold ? s.confidence_threshold : NA_REAL)
        .add_string("selection_backend", "cpp_confidence_mask");
    return out.build();
}
