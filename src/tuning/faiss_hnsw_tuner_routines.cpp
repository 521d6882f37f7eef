// .Call glue of the FAISS HNSW tuner; also the list the FAISS HNSW native
// callables read.
#include "tuning/faiss_hnsw_tuning_routine.h"

#include "interface/named_list.h"
#include "tuning/tuner_result_fields.h"

namespace vondrel {
namespace tuning {

// The first 16 elements carry the tuner's result under plain names. Rename one only together with
// the code that reads it by that name.
Rcpp::List hnsw_tuning_list(const HnswTuning& t) {
    NamedList out;
    out.add_int("m", t.m)
        .add_int("ef_construction", t.ef_construction)
        .add_int("ef_search", t.ef_search)
        .add_string("rule", t.rule)
        .add_string("policy", t.policy)
        .add_bool("high_dim", t.high_dim)
        .add_bool("low_dim", t.low_dim)
        .add_bool("large_n", t.large_n)
        .add_bool("small_k", t.small_k)
        .add_bool("large_k", t.large_k)
        .add_bool("non_euclidean", t.non_euclidean)
        .add_string("shape_group", t.shape_group)
        .add_int("k_bucket", t.k_bucket)
        .add_int("target_recall_code", t.target_recall_code)
        .add_string("benchmark_basis", t.benchmark_basis)
        .add_string("benchmark_source", t.benchmark_source);
    // Passes the shape group, k bucket, recall code, basis and source a second time, so both sets
    // must come from the same t. With 16 elements above and 5 below, this call supplies the
    // remaining 6 of the 27.
    add_tuning_class_fields(out, t.shape_group, t.k_bucket, t.target_recall_code,
                            t.benchmark_basis, t.tuning_benchmark_target_met, t.benchmark_source,
                            TunerListLayout());
    out.add_int("requested_m", t.requested_m)
        .add_int("requested_ef_construction", t.requested_ef_construction)
        .add_int("requested_ef_search", t.requested_ef_search)
        .add_double("target_recall", t.target_recall)
        .add_string("tuning_source", "cpp");
    return out.build();
}

}  // namespace tuning
}  // namespace vondrel

// The integers go through unaltered, so an NA_INTEGER from R reaches tune_faiss_hnsw as the
// smallest int32, which it reads as not given.
SEXP nn_tune_faiss_hnsw_cpp(int n, int p, int k, std::string metric, double target_recall,
                            int m, int ef_construction, int ef_search, bool manual) {
    // The metric is neither trimmed nor lower-cased here, so R must pass the exact spelling.
    return vondrel::tuning::hnsw_tuning_list(vondrel::tuning::tune_faiss_hnsw(
        n, p, k, metric, target_recall, m, ef_construction, ef_search, manual));
}
