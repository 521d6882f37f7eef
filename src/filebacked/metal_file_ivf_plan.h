// The file-backed Metal IVF route: unavailable on this platform, but its
// plan still answers with the memory and shape estimates of a run.
#pragma once

#include <Rcpp.h>

namespace vondrel {

// spec: a file descriptor ("f32", "fbin" or views of them).
SEXP metal_file_ivf_plan(SEXP spec, SEXP k, SEXP memory_budget_bytes);

// Always fails: "File-backed Metal IVF is unavailable on this platform".
[[noreturn]] void metal_file_ivf_unavailable();

}  // namespace vondrel
