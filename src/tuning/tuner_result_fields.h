// The class and benchmark fields of the tuners as list elements, written in
// one place so that every tuner list names and orders them alike.
//
// Interface:
//   TunerListLayout              the optional elements a list carries
//   add_tuner_result_fields(out, fields, layout)
//       target_recall, requested_target_recall, tuning_policy, tuning_rule,
//       tuning_metric, then the class block below
//   add_tuning_class_fields(out, group, k_bucket, code, basis, met, source, layout)
//       tuning_shape_group, tuning_k_bucket, tuning_target_recall_code,
//       tuning_benchmark_basis, tuning_benchmark_target_met,
//       tuning_benchmark_source
//   add_k_only_fields(out, k_class)
//       tuning_policy, tuning_rule, tuning_small_k, tuning_large_k
#pragma once

#include <cstdint>
#include <string>

#include "interface/named_list.h"
#include "tuning/tuner_common.h"

namespace vondrel {
namespace tuning {

// Elements that only some lists carry, each at its one place in the order.
struct TunerListLayout {
    // expected_recall_at_k (1) and exact_recall_by_construction (TRUE) after
    // requested_target_recall
    bool exact_recall = false;
    bool rule_basis = false;        // tuning_rule_basis after tuning_rule
    bool metric_aware = false;      // tuning_metric_aware after tuning_metric
    bool backend_method = false;    // tuning_backend, tuning_method after those
    bool cuda_shape_group = false;  // tuning_cuda_shape_group after tuning_shape_group
    bool source_before_target_met = false;
};

void add_tuner_result_fields(NamedList& out, const TunerResultFields& f,
                             const TunerListLayout& layout);

void add_tuning_class_fields(NamedList& out, const std::string& shape_group, int32_t k_bucket,
                             int32_t target_recall_code, const std::string& basis,
                             bool target_met, const std::string& source,
                             const TunerListLayout& layout);

void add_k_only_fields(NamedList& out, const KOnlyTuning& k_class);

}  // namespace tuning
}  // namespace vondrel
