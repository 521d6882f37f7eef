// Native callable of the shard merge: reads the twelve elements of the merge
// request, refuses NA controls and NA paths, and runs the merge.
#include <Rcpp.h>

#include <stdexcept>

#include "filebacked/setting_list.h"
#include "filebacked/shard_merge.h"
#include "interface/named_list.h"

SEXP Vondrel_merge_knn_shard_v1_body(SEXP spec) {
    using namespace vondrel;
    Rcpp::List list = settings_as_list(spec);
    ShardMergeRequest r;
    const PathSetting indices_path = read_path_setting(list["indices_path"]);
    const PathSetting distances_path = read_path_setting(list["distances_path"]);
    Rcpp::IntegerMatrix indices = Rcpp::as<Rcpp::IntegerMatrix>(list["indices"]);
    Rcpp::NumericMatrix distances = Rcpp::as<Rcpp::NumericMatrix>(list["distances"]);
    r.query_first = Rcpp::as<double>(list["query_first"]);
    r.shard_first = Rcpp::as<double>(list["shard_first"]);
    r.shard_rows = Rcpp::as<double>(list["shard_rows"]);
    r.n_vertices = Rcpp::as<double>(list["n_vertices"]);
    r.k = Rcpp::as<int>(list["k"]);
    const Flag first_shard = read_flag(list["first_shard"]);
    r.n_queries = Rcpp::as<double>(list["n_queries"]);
    const Flag exclude_self = read_flag(list["exclude_self"]);
    // NA is neither the first shard nor a later one, and neither excludes nor keeps self.
    if (first_shard.na || exclude_self.na) throw std::invalid_argument("Invalid sharded KNN merge dimensions.");
    r.first_shard = first_shard.value;
    r.exclude_self = exclude_self.value;
    r.indices_path = indices_path.na ? std::string() : indices_path.text;
    r.distances_path = distances_path.na ? std::string() : distances_path.text;
    r.indices = INTEGER(indices);
    r.distances = REAL(distances);
    r.indices_rows = static_cast<std::uint64_t>(indices.nrow());
    r.indices_cols = static_cast<std::uint64_t>(indices.ncol());
    r.distances_rows = static_cast<std::uint64_t>(distances.nrow());
    r.distances_cols = static_cast<std::uint64_t>(distances.ncol());

    Vondrel_merge_knn_shard_impl(r);
    return NamedList().add_string("provider", "Vondrel").add_string("method", "shard_merge").build();
}
