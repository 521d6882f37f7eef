// Writing fields into the result lists of GPU routes by name: an element of
// that name is replaced in place, a new name is appended at the end (which
// builds a new list carrying only the names). Metal results get their tags
// here and tuned GPU results their decoration.
#pragma once

#include <Rcpp.h>

#include <string>

namespace vondrel {
namespace gpu {

// `list` must be an R list; returns the list that holds the field.
SEXP set_list_element(SEXP list, const std::string& name, SEXP value);

// The Metal result tags; fails with Rcpp's messages when the result has no
// names, no "method" element, or a method that is not a single string.
SEXP tag_metal_knn_result(SEXP result);

// target_recall, tuning and tuning_note, then class c("Vondrel_gpu_knn",
// "list") and the target_recall attribute.
SEXP decorate_tuned_gpu_result(SEXP result, double target_recall);

}  // namespace gpu
}  // namespace vondrel
