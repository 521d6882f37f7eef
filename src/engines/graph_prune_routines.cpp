// .Call glue of the candidate-graph pruning.
#include <Rcpp.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "engines/graph_prune.h"
#include "interface/matrix_input.h"
#include "interface/metric_code.h"
#include "interface/row_major_copy.h"

namespace {

// Checks the arguments and derives the settings for both entry points. The shape check has to come
// first, because the clamping computes n - 1 and needs at least one seed column. The routine name
// only serves the error text, so the user sees which entry point refused the metric.
vondrel::PruneSettings prune_settings(std::size_t n, std::size_t data_rows, std::size_t d,
                                      const Rcpp::IntegerMatrix& seed_indices, int max_degree, double alpha,
                                      const std::string& metric, int protected_top, double exact_budget,
                                      bool use_vamana, const char* routine) {
    const std::size_t L = static_cast<std::size_t>(seed_indices.ncol());
    vondrel::check_prune_shape(n, data_rows, L);
    const int code = vondrel::metric_code_from_name(metric);
    if (code != vondrel::kKeyEuclidean && code != vondrel::kKeyInnerProduct)
        throw std::invalid_argument(std::string(routine) + " supports euclidean or inner_product metrics");
    return vondrel::clamp_prune_settings(n, L, d, max_degree, alpha, protected_top, exact_budget, use_vamana, code);
}

// Allocates the n x D result and lets graph_prune write straight into its storage, which works
// because R matrices are column-major like the output layout. The casts to int fit, since n came
// from an R row count and D is below n.
SEXP pruned_graph(const float* data, std::size_t n, std::size_t d, const Rcpp::IntegerMatrix& seed_indices,
                  const vondrel::PruneSettings& s) {
    Rcpp::IntegerMatrix graph(static_cast<int>(n), static_cast<int>(s.degree));
    const vondrel::PruneCounts counts = vondrel::graph_prune(
        data, n, d, INTEGER(seed_indices), static_cast<std::size_t>(seed_indices.ncol()), s, INTEGER(graph));
    // The attributes report the settings in force after clamping, not the arguments: a
    // protected_top of 50 with a degree of 16 is reported as 16.
    graph.attr("exact_prune") = s.exact;
    graph.attr("protected_top") = static_cast<int>(s.protected_top);
    graph.attr("seed_columns") = seed_indices.ncol();
    graph.attr("candidate_layout") = "compiled_column_major_compact";
    graph.attr("pruning_rule") = s.vamana ? "vamana_robust_prune" : "nsg_mrng_prune";
    graph.attr("fallback_rows") = counts.fallback_rows;
    graph.attr("pruned_rows") = counts.pruned_rows;
    return graph;
}

}  // namespace

// Entry point for a double matrix. The settings are made before the copy, so bad arguments raise
// an error without paying for the conversion. Keys are therefore computed in single precision even
// though the input is double.
SEXP graph_prune_candidate_graph_cpp(Rcpp::NumericMatrix data, Rcpp::IntegerMatrix seed_indices, int max_degree,
                                     double alpha, std::string metric, int protected_top, double exact_budget,
                                     bool use_vamana) {
    const std::size_t n = static_cast<std::size_t>(seed_indices.nrow());
    const std::size_t d = static_cast<std::size_t>(data.ncol());
    const vondrel::PruneSettings s =
        prune_settings(n, static_cast<std::size_t>(data.nrow()), d, seed_indices, max_degree, alpha, metric,
                       protected_top, exact_budget, use_vamana, "graph_prune_candidate_graph_cpp");
    // Owns the converted values and must outlive the pruned_graph call, which gets only a raw
    // pointer.
    std::vector<float> rows;
    vondrel::copy_column_major_to_row_major_float(REAL(data), rows, data.nrow(), data.ncol(), false, 1);
    return pruned_graph(rows.data(), n, d, seed_indices, s);
}

// Entry point for float32 input. It prunes directly from the view's data, so the view has to stay
// in scope until the graph is built, and it adds attributes that describe how the input was
// obtained.
SEXP graph_prune_candidate_graph_float32_cpp(SEXP data, Rcpp::IntegerMatrix seed_indices, int max_degree,
                                             double alpha, std::string metric, int protected_top, double exact_budget,
                                             bool use_vamana) {
    const vondrel::RowMajorFloat32View view = vondrel::make_row_major_float32_view(data, "data");
    const std::size_t n = static_cast<std::size_t>(seed_indices.nrow());
    const std::size_t d = static_cast<std::size_t>(view.ncol);
    const vondrel::PruneSettings s =
        prune_settings(n, static_cast<std::size_t>(view.nrow), d, seed_indices, max_degree, alpha, metric,
                       protected_top, exact_budget, use_vamana, "graph_prune_candidate_graph_float32_cpp");
    // Held in an RObject because setting attributes allocates, and the graph must stay protected
    // from R's garbage collector meanwhile.
    Rcpp::RObject graph = pruned_graph(view.data, n, d, seed_indices, s);
    graph.attr("input_type") = "float32";
    graph.attr("input_layout") = view.input_layout;
    graph.attr("input_owns_data") = view.input_owns_data;
    graph.attr("float32_compatibility_conversion") = view.float32_compatibility_conversion;
    return graph;
}
