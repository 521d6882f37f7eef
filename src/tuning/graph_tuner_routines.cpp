// .Call glue of the NN-descent, NSG and Vamana tuners.
#include <Rcpp.h>

#include <string>

#include "interface/named_list.h"
#include "tuning/nndescent_tuner.h"
#include "tuning/pruned_graph_tuner.h"
#include "tuning/tuner_result_fields.h"

using namespace vondrel::tuning;

// Runs the tuner once and flattens its struct in three steps: the method's own parameters, the
// shared tuner fields, then the size flags. The requested_* elements sit beside the effective
// ones, so R can see where the two differ.
SEXP nn_tune_cuvs_nndescent_cpp(int n, int p, int k, std::string metric, double target_recall,
                                int graph_degree, int intermediate_graph_degree,
                                int max_iterations, bool manual) {
    const CuvsNndescentTuning t =
        tune_cuvs_nndescent(n, p, k, metric, target_recall, graph_degree,
                            intermediate_graph_degree, max_iterations, manual);
    vondrel::NamedList out;
    out.add_int("graph_degree", t.graph_degree)
        .add_int("intermediate_graph_degree", t.intermediate_graph_degree)
        .add_int("max_iterations", t.max_iterations)
        .add_int("requested_graph_degree", t.requested_graph_degree)
        .add_int("requested_intermediate_graph_degree", t.requested_intermediate_graph_degree)
        .add_int("requested_max_iterations", t.requested_max_iterations);
    TunerListLayout layout;
    // Both switches must be set before add_tuner_result_fields, which takes the layout as an
    // argument. The CPU NN-descent, NSG and Vamana lists in this file pass a default
    // TunerListLayout instead.
    layout.backend_method = layout.source_before_target_met = true;
    add_tuner_result_fields(out, t.fields, layout);
    out.add_bool("tuning_large_n", t.tuning_large_n)
        .add_bool("tuning_small_k", t.tuning_small_k)
        .add_bool("tuning_large_k", t.tuning_large_k)
        .add_string("tuning_source", "cpp");
    return out.build();
}

// Takes no overrides and no manual flag, so there are no requested_* elements to return.
SEXP nn_tune_cpu_nndescent_cpp(int n, int p, int k, std::string metric, double target_recall) {
    const CpuNndescentTuning t = tune_cpu_nndescent(n, p, k, metric, target_recall);
    vondrel::NamedList out;
    out.add_int("pool_size", t.pool_size)
        .add_int("n_iters", t.n_iters)
        .add_int("max_candidates", t.max_candidates)
        .add_int("n_random_projections", t.n_random_projections);
    add_tuner_result_fields(out, t.fields, TunerListLayout());
    out.add_bool("tuning_large_n", t.tuning_large_n)
        .add_bool("tuning_small_k", t.tuning_small_k)
        .add_string("tuning_source", "cpp");
    return out.build();
}

// The device string is used twice: it is an input to the tuner and is echoed unchanged as
// "backend".
SEXP nn_tune_native_nsg_cpp(int n, int p, int k, std::string metric, std::string device,
                            double target_recall, int r, int graph_k) {
    const NativeNsgTuning t = tune_native_nsg(n, p, k, metric, device, target_recall, r, graph_k);
    vondrel::NamedList out;
    // seed_k is filled from the effective t.graph_k, not from requested_graph_k, so the seed graph
    // has as many neighbours as the build will use. graph_k_cap is reported next to it.
    out.add_int("r", t.r)
        .add_int("graph_k", t.graph_k)
        .add_int("requested_r", t.requested_r)
        .add_int("requested_graph_k", t.requested_graph_k)
        .add_string("backend", device)
        .add_int("graph_k_cap", t.graph_k_cap)
        .add_string("seed_backend", t.seed_backend)
        .add_int("seed_k", t.graph_k);
    add_tuner_result_fields(out, t.fields, TunerListLayout());
    out.add_bool("tuning_large_k", t.tuning_large_k)
        .add_bool("tuning_high_dim", t.tuning_high_dim)
        .add_string("tuning_source", "cpp");
    return out.build();
}

// Same shape as the NSG routine, with alpha added. As a double it is listed with add_double, both
// as used and as requested.
SEXP nn_tune_vamana_cpp(int n, int p, int k, std::string metric, std::string device,
                        double target_recall, int r, int search_l, double alpha) {
    const VamanaTuning t =
        tune_vamana(n, p, k, metric, device, target_recall, r, search_l, alpha);
    vondrel::NamedList out;
    // seed_k repeats the effective search_l, so changing how search_l is tuned also changes the
    // size of the seed graph.
    out.add_int("r", t.r)
        .add_int("search_l", t.search_l)
        .add_double("alpha", t.alpha)
        .add_int("requested_r", t.requested_r)
        .add_int("requested_search_l", t.requested_search_l)
        .add_double("requested_alpha", t.requested_alpha)
        .add_string("seed_backend", t.seed_backend)
        .add_int("seed_k", t.search_l)
        .add_string("backend", device);
    add_tuner_result_fields(out, t.fields, TunerListLayout());
    out.add_bool("tuning_large_k", t.tuning_large_k)
        .add_bool("tuning_high_dim", t.tuning_high_dim)
        .add_string("tuning_source", "cpp");
    return out.build();
}

// Only k and the overrides go in, with no n, p, metric or recall target. The result therefore
// holds a k class and no shape group.
SEXP nn_tune_faiss_nsg_cpp(int k, int r, int search_l, int build_type, bool manual) {
    const FaissNsgTuning t = tune_faiss_nsg(k, r, search_l, build_type, manual);
    vondrel::NamedList out;
    out.add_int("r", t.r)
        .add_int("search_l", t.search_l)
        .add_int("build_type", t.build_type);
    // Takes the place of add_tuner_result_fields, as t has k_class rather than the full field set.
    add_k_only_fields(out, t.k_class);
    out.add_string("tuning_source", "cpp");
    return out.build();
}

// Follows the same k-only pattern as nn_tune_faiss_nsg_cpp: effective values first, then the k
// class.
SEXP nn_tune_faiss_nndescent_cpp(int k, int graph_k, int n_iter, int search_l, bool manual) {
    const FaissNndescentTuning t = tune_faiss_nndescent(k, graph_k, n_iter, search_l, manual);
    vondrel::NamedList out;
    out.add_int("graph_k", t.graph_k)
        .add_int("n_iter", t.n_iter)
        .add_int("search_l", t.search_l);
    add_k_only_fields(out, t.k_class);
    out.add_string("tuning_source", "cpp");
    return out.build();
}
