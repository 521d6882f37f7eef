// The narrow row-file descriptor of the file-backed HNSW build: "f32",
// "fbin" and (nested) "view" lists, counts up to 2147483647. R-facing: R's
// thread only. Failures throw std::invalid_argument with the build's texts.
#pragma once

#include <Rcpp.h>

#include <cstdint>
#include <string>

namespace vondrel {

struct HnswFileSource {
    std::string path;
    int nrow = 0;
    int ncol = 0;
    std::int64_t first_row = 0;     // 0-based file row where the source begins
    std::int64_t header_bytes = 0;  // 8 for "fbin"
    std::string label;              // "f32"/"fbin", "view_" once per view level
};

// A count: one finite whole number in [1, 2147483647] (integer, double or
// logical); name goes into the messages.
int hnsw_file_positive_int(SEXP value, const char* name);

// Parses the descriptor (a non-list is converted with as.list) and checks the
// file against it. Views nest to any depth without recursion.
HnswFileSource hnsw_file_source(SEXP descriptor);

}  // namespace vondrel
