// Native callable of the grouped-graph reorder: reads the settings list,
// refuses NA controls and NA paths, and runs the reorder.
#include <Rcpp.h>

#include <stdexcept>

#include "filebacked/graph_reorder.h"
#include "filebacked/setting_list.h"
#include "interface/named_list.h"

SEXP Vondrel_reorder_posting_graph_v1_body(SEXP settings) {
    using namespace vondrel;
    Rcpp::List list = settings_as_list(settings);
    GraphReorderRequest r;
    SEXP n_vertices_value = list["n_vertices"];
    r.n_vertices = Rcpp::as<double>(n_vertices_value);
    SEXP k_value = list["k"];
    r.k = Rcpp::as<int>(k_value);
    const Flag restart = read_flag(list["restart_work"]);
    r.restart_work = restart.value;
    r.read_rows = Rcpp::as<int>(list["read_rows"]);
    r.bucket_rows = Rcpp::as<int>(list["bucket_rows"]);
    // An NA path names no file: it is read as empty, which every check refuses.
    auto path = [&list](const char* name) {
        const PathSetting p = read_path_setting(list[name]);
        return p.na ? std::string() : p.text;
    };
    r.output_distances_path = path("output_distances_path");
    r.output_indices_path = path("output_indices_path");
    r.grouped_distances_path = path("grouped_distances_path");
    r.grouped_indices_path = path("grouped_indices_path");
    r.posting_ids_path = path("posting_ids_path");
    // NA must not permit deleting a work tree.
    if (restart.na) throw std::invalid_argument("Invalid grouped graph dimensions.");

    reorder_posting_graph_impl(r);
    return NamedList()
        .add_string("provider", "Vondrel")
        .add_string("backend_used", "vondrel_cpu_knn_reorder")
        .add_string("method", "posting_graph_reorder")
        .add_double("n_vertices", r.n_vertices)
        .add_int("k", r.k)
        .build();
}
