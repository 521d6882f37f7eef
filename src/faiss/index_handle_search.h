// Checks and parameters shared by the searches of HNSW and fitted handles.
#pragma once

#include <Rcpp.h>

namespace vondrel {

// OpenMP threads of a handle build or search: at least 1 and at most the
// processors OpenMP sees (more threads than cores only add per-thread memory;
// under an address-space limit libgomp cannot even start them).
int handle_thread_count(int requested);

// A handle attribute read as a single double (NA when absent or not numeric).
double handle_double_attribute(SEXP handle, const char* name);

}  // namespace vondrel
