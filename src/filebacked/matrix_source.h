// Source descriptors of the file-backed operations: R lists naming a matrix
// held in a row file ("f32": rows x cols little-endian floats, row-major, no
// header; "fbin": the same after a uint32 row count and a uint32 column
// count), in R memory ("memory": a numeric matrix or a float32 object), or in
// a contiguous row range of another descriptor ("view", nested to any depth).
// Parsed once per call on the calling thread into a MatrixSource; rows are
// then read block by block with read_source_rows (source_rows.h).
//
//   MatrixSource src = parse_matrix_source(descriptor);
//   std::ifstream in;  if (!src.resident) in.open(src.path, std::ios::binary);
//   std::vector<float> block;  read_source_rows(in, src, first, count, block);
#pragma once

#include <Rcpp.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vondrel {

struct MatrixSource {
    std::string path;                  // base file; empty for "memory"
    std::uint64_t nrow = 0;            // rows visible through the descriptor
    std::uint64_t ncol = 0;
    std::uint64_t first = 0;           // 0-based base row of visible row 0
    std::uint64_t header_bytes = 0;    // 8 for "fbin", 0 for "f32"
    Rcpp::NumericMatrix resident_matrix = Rcpp::NumericMatrix(0, 0);  // "memory" numeric data as doubles
    int resident_matrix_rows = 0;      // its column stride; 0 when there is none
    const float* float32_data = nullptr;  // "memory" float32 payload (borrowed)
    bool float32_row_major = false;    // payload carries the row-major marker
    std::uint64_t resident_rows = 0;   // total rows of the resident payload
    SEXP data = R_NilValue;            // the descriptor's data element, compared by identity
    bool resident = false;             // "memory" or a view of one

    // Descriptor lists made here from non-list values: kept protected while
    // the record lives, so pointers borrowed from them stay valid.
    std::vector<Rcpp::RObject> held;
};

// Accepts "f32", "fbin", "memory" and views of them. View bounds fail with
// "KNN view exceeds its source".
// `argument` names the descriptor in the refusal of a chain that refers to
// itself (source_descriptor_nesting.h).
MatrixSource parse_matrix_source(SEXP descriptor, const std::string& argument);

// Accepts only "f32", "fbin" and views of them; checks the file's size and
// the fbin header. View bounds fail with "File-backed view exceeds its source".
MatrixSource parse_file_source(SEXP descriptor, const std::string& argument);

// Releases what the record holds (also done by its destructor).
void matrix_source_destroy(MatrixSource& source);

// True when both name the same data: one R object, or the same path text.
bool same_source_data(const MatrixSource& a, const MatrixSource& b);

}  // namespace vondrel
