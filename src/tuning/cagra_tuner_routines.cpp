// .Call glue of the CAGRA, CAGRA build-algorithm and cuVS HNSW tuners.
#include <Rcpp.h>

#include <string>

#include "interface/named_list.h"
#include "tuning/cagra_tuner.h"
#include "tuning/tuner_result_fields.h"

using namespace vondrel::tuning;

// Takes strings by value because Rcpp converts the R arguments into fresh C++ objects before the
// call. No argument is checked or changed here; missing integers go on to the tuner as R's NA
// integer.
SEXP nn_tune_cuvs_cagra_cpp(int n, int p, int k, std::string metric, double target_recall,
                            int graph_degree, int intermediate_graph_degree, int search_width,
                            int itopk_size, bool manual) {
    // The four graph and search arguments are neighbouring ints, so swapping two of them would
    // still compile; keep the order of the declaration.
    const CagraTuning t = tune_cuvs_cagra(n, p, k, metric, target_recall, graph_degree,
                                          intermediate_graph_degree, search_width, itopk_size,
                                          manual);
    vondrel::NamedList out;
    // The names are the interface that R code reads by, so renaming a struct member must not
    // change the string beside it. Values in use come first, then their requested_ counterparts.
    out.add_int("graph_degree", t.graph_degree)
        .add_int("intermediate_graph_degree", t.intermediate_graph_degree)
        .add_int("search_width", t.search_width)
        .add_int("itopk_size", t.itopk_size)
        .add_string("cagra_build_algo", t.cagra_build_algo)
        .add_int("requested_graph_degree", t.requested_graph_degree)
        .add_int("requested_intermediate_graph_degree", t.requested_intermediate_graph_degree)
        .add_int("requested_search_width", t.requested_search_width)
        .add_int("requested_itopk_size", t.requested_itopk_size);
    TunerListLayout layout;
    // CagraTuning::fields is filled with the metric-aware result, and this flag asks for it in the
    // list.
    layout.metric_aware = true;
    add_tuner_result_fields(out, t.fields, layout);
    // These flags belong to CAGRA alone, so they are added here and not by the shared helper.
    // tuning_source is the fixed text "cpp".
    out.add_bool("tuning_large_n", t.tuning_large_n)
        .add_bool("tuning_small_n", t.tuning_small_n)
        .add_bool("tuning_high_dim", t.tuning_high_dim)
        .add_bool("tuning_compact_build", t.tuning_compact_build)
        .add_bool("tuning_small_k", t.tuning_small_k)
        .add_bool("tuning_large_k", t.tuning_large_k)
        .add_string("tuning_source", "cpp");
    return out.build();
}

// Returns a bare string, which Rcpp turns into a character vector of length one, so callers get no
// named list here.
std::string nn_tune_cuvs_cagra_build_algo_cpp(int n, int p, int k, bool allow_iterative,
                                              bool compact_build, std::string build_algo) {
    return cagra_build_algo_for(n, p, k, allow_iterative, compact_build, build_algo);
}

// Follows the same convert, tune and build steps as the CAGRA glue, but writes the class and
// benchmark results from separate members.
SEXP nn_tune_cuvs_hnsw_cpp(int n, int p, int k, int n_threads, std::string build_algo,
                           double target_recall, int graph_degree, int intermediate_graph_degree,
                           int cagra_search_width, int cagra_itopk_size, int ef, bool manual,
                           std::string metric) {
    // Five ints in a row, from graph_degree to ef, share one type, so the compiler cannot catch a
    // wrong order. The metric comes last here, whereas tune_cuvs_cagra takes it right after k.
    const CuvsHnswTuning t = tune_cuvs_hnsw(n, p, k, n_threads, build_algo, target_recall,
                                            graph_degree, intermediate_graph_degree,
                                            cagra_search_width, cagra_itopk_size, ef, manual,
                                            metric);
    vondrel::NamedList out;
    // Some members are written under two names: n_threads, target_recall and shape_group each feed
    // two entries. Both recall entries therefore show the bucket and not the figure the caller
    // passed, so the pairs must keep reading the same member.
    out.add_int("graph_degree", t.graph_degree)
        .add_int("intermediate_graph_degree", t.intermediate_graph_degree)
        .add_int("ef", t.ef)
        .add_int("n_threads", t.n_threads)
        .add_string("cagra_build_algo", t.cagra_build_algo)
        .add_int("requested_graph_degree", t.requested_graph_degree)
        .add_int("requested_intermediate_graph_degree", t.requested_intermediate_graph_degree)
        .add_int("requested_ef", t.requested_ef)
        .add_int("requested_n_threads", t.n_threads)
        .add_double("requested_target_recall", t.target_recall)
        .add_double("target_recall", t.target_recall)
        .add_string("tuning_policy", t.tuning_policy)
        .add_string("tuning_rule", t.tuning_rule)
        .add_bool("tuning_low_dim", t.tuning_low_dim)
        .add_bool("tuning_high_dim", t.tuning_high_dim)
        .add_bool("tuning_large_n", t.tuning_large_n)
        .add_bool("tuning_large_k", t.tuning_large_k)
        .add_string("shape_group", t.shape_group)
        .add_string("cuda_shape_group", t.shape_group)
        .add_int("k_bucket", t.k_bucket)
        .add_int("target_recall_code", t.target_recall_code)
        .add_string("tuning_metric", t.tuning_metric)
        .add_string("benchmark_basis", t.benchmark_basis)
        .add_string("benchmark_source", t.benchmark_source);
    TunerListLayout layout;
    // The chained assignment turns on both layout options; the rest keep their defaults.
    layout.cuda_shape_group = layout.source_before_target_met = true;
    // CuvsHnswTuning has no TunerResultFields member, so the single values are passed to the class
    // helper. This is also where tuning_benchmark_target_met enters the list.
    add_tuning_class_fields(out, t.shape_group, t.k_bucket, t.target_recall_code,
                            t.benchmark_basis, t.tuning_benchmark_target_met, t.benchmark_source,
                            layout);
    // Fixed facts of this route, not results of the tuning: the graph is built by CAGRA but
    // searched through a CPU hierarchy, hence false for pure GPU.
    out.add_string("tuning_source", "cpp")
        .add_string("cuda_hnsw_design", "cuvs_hnsw_from_cagra_cpu_hierarchy")
        .add_bool("cuda_hnsw_pure_gpu", false);
    return out.build();
}
