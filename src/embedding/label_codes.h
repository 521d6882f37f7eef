// Label and batch codes compacted to 0..C-1 (C = number of distinct codes in
// use), in ascending code order, so that vote and size arrays grow with the
// codes actually present rather than with the largest code value. Plain C++.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

namespace vondrel {

// R's NA_integer_.
constexpr std::int32_t kNaInteger = std::numeric_limits<std::int32_t>::min();

struct CompactCodes {
    std::vector<std::int32_t> of_row;  // compact code per row, -1 when the row has none
    std::vector<std::int32_t> code;    // original code of each compact code, ascending
};

// Rows whose code lies in 1..max_code take part (NA never does); max_code is
// taken in 64 bits, so a count of INT_MAX or below 1 needs no special case.
CompactCodes compact_codes(const std::int32_t* codes, std::int64_t n, std::int64_t max_code);

// 0-based row of a 1-based R index, -1 when it is NA or outside 1..n.
inline std::int64_t zero_based_row(std::int32_t value, std::int64_t n) {
    if (value == kNaInteger) return -1;
    const std::int64_t r = static_cast<std::int64_t>(value) - 1;
    return (r >= 0 && r < n) ? r : -1;
}

}  // namespace vondrel
