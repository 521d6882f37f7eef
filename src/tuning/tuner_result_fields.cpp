/*
 * Writes tuner results into a named list, where the order of the calls sets the order of the
 * elements. The table-driven route writes the recall, policy, rule and metric elements, then hands
 * the class and benchmark part to a second function along with the same layout, so both halves
 * follow one set of optional elements. Routes tuned by k alone have a shorter block of their own.
 */
#include "tuning/tuner_result_fields.h"

namespace vondrel {
namespace tuning {

void add_tuner_result_fields(NamedList& out, const TunerResultFields& f,
                             const TunerListLayout& layout) {
    out.add_double("target_recall", f.target_recall)
        .add_double("requested_target_recall", f.requested_target_recall);
    // Both values are constants, not read from f, so the flag fits only routes that are exact.
    if (layout.exact_recall)
        out.add_double("expected_recall_at_k", 1.0).add_bool("exact_recall_by_construction", true);
    out.add_string("tuning_policy", f.tuning_policy).add_string("tuning_rule", f.tuning_rule);
    if (layout.rule_basis) out.add_string("tuning_rule_basis", f.tuning_rule_basis);
    out.add_string("tuning_metric", f.tuning_metric);
    if (layout.metric_aware) out.add_bool("tuning_metric_aware", f.tuning_metric_aware);
    if (layout.backend_method)
        out.add_string("tuning_backend", f.tuning_backend)
            .add_string("tuning_method", f.tuning_method);
    add_tuning_class_fields(out, f.tuning_shape_group, f.tuning_k_bucket,
                            f.tuning_target_recall_code, f.tuning_benchmark_basis,
                            f.tuning_benchmark_target_met, f.tuning_benchmark_source, layout);
}

void add_tuning_class_fields(NamedList& out, const std::string& shape_group, int32_t k_bucket,
                             int32_t target_recall_code, const std::string& basis,
                             bool target_met, const std::string& source,
                             const TunerListLayout& layout) {
    out.add_string("tuning_shape_group", shape_group);
    // The same text goes out under both names.
    if (layout.cuda_shape_group) out.add_string("tuning_cuda_shape_group", shape_group);
    out.add_int("tuning_k_bucket", k_bucket)
        .add_int("tuning_target_recall_code", target_recall_code)
        .add_string("tuning_benchmark_basis", basis);
    // Both branches write the same two elements; only their order differs.
    if (layout.source_before_target_met)
        out.add_string("tuning_benchmark_source", source)
            .add_bool("tuning_benchmark_target_met", target_met);
    else
        out.add_bool("tuning_benchmark_target_met", target_met)
            .add_string("tuning_benchmark_source", source);
}

// The two flags are not opposites: k from 11 to 99 leaves both false.
void add_k_only_fields(NamedList& out, const KOnlyTuning& k_class) {
    out.add_string("tuning_policy", k_class.tuning_policy)
        .add_string("tuning_rule", k_class.tuning_rule)
        .add_bool("tuning_small_k", k_class.tuning_small_k)
        .add_bool("tuning_large_k", k_class.tuning_large_k);
}

}  // namespace tuning
}  // namespace vondrel
