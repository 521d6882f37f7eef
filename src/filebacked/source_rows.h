// Reads a block of visible rows of a parsed source as row-major floats.
// Calling thread only (resident sources are R objects).
#pragma once

#include <cstdint>
#include <istream>
#include <vector>

#include "filebacked/matrix_source.h"

namespace vondrel {

// Replaces out with rows [first_row, first_row + row_count) of the source
// (0-based, visible rows), row_count x ncol floats. File sources read from
// `in`, a binary stream on source.path opened by the caller; resident
// sources leave it untouched. Non-finite values are refused. The caller
// guarantees first_row + row_count <= source.nrow.
void read_source_rows(std::istream& in, const MatrixSource& source, std::uint64_t first_row,
                      std::uint64_t row_count, std::vector<float>& out);

}  // namespace vondrel
