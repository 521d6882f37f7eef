// Checks and parameters shared by the searches of HNSW and fitted handles.
#pragma once

#include <Rcpp.h>

#include "faiss/faiss_float32_view.h"

namespace faiss {
struct Index;
}

namespace vondrel {

// Self-exclusion drops label i from query row i, so the queries must be the
// indexed rows: as many rows, and the very vectors when the index keeps them
// (stored_rows: a flat index holding them, or null). Throws
// "self-neighbor exclusion requires points to be data".
void require_points_are_indexed_rows(const FaissFloat32View& points, int n, const faiss::Index* stored_rows);

// A handle attribute read as a single double (NA when absent or not numeric).
double handle_double_attribute(SEXP handle, const char* name);

}  // namespace vondrel
