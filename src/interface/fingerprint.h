// Content fingerprint of a matrix argument: 64-bit FNV-1a (own start value)
// over rows, columns, a type byte and the payload bytes in stored order.
// Plain C++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vondrel {

// payload holds nrow * ncol values of 4 bytes (float32) or 8 bytes (double).
std::uint64_t matrix_fingerprint_bytes(std::int64_t nrow, std::int64_t ncol, bool is_float32,
                                       const void* payload);

// Exactly 16 lowercase hexadecimal digits.
std::string fingerprint_to_hex(std::uint64_t value);

}  // namespace vondrel
