// The input of the posting build: a file-backed source descriptor whose base
// file descriptor adds an access mode ("stream") and optionally the stamp the
// caller recorded for the file. Every read checks the stamp first.
#pragma once

#include <Rcpp.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "filebacked/matrix_source.h"

namespace vondrel {
namespace posting {

struct PostingInput {
    MatrixSource source;
    std::string stamp;  // empty: never compared
    std::ifstream stream;
    // No memory mapping on this platform: every read goes through the stream.
    const void* mapping_base = nullptr;
    std::uint64_t mapping_length = 0;
    int mapping_handle = -1;
};

// Parses the descriptor and opens its base file for reading.
void open_posting_input(SEXP spec, PostingInput& input);

// Visible rows [start, start + count) into out (count x ncol floats).
void read_posting_input_rows(PostingInput& input, std::uint64_t start, std::uint64_t count, float* out);

// The stamp of a file: its last-write time as decimal nanoseconds of the
// standard library's file clock; false when the time cannot be read.
bool posting_stamp(const std::string& path, std::string& stamp);

}  // namespace posting
}  // namespace vondrel
