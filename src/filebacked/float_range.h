// Float-range tests of the file-backed reads and results.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vondrel {

// Doubles at or above this magnitude round to infinity as floats
// (the midpoint between FLT_MAX and 2^128).
constexpr double kFloatOverflow = 3.4028235677973366e38;

// True when the double converts to a finite float (NaN fails).
inline bool fits_float(double v) { return std::fabs(v) < kFloatOverflow; }

inline bool is_finite_float(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return (bits & 0x7f800000u) != 0x7f800000u;
}

// True when no value is NaN or infinite.
inline bool all_finite_floats(const float* v, std::size_t count) {
    std::uint32_t bad = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, v + i, 4);
        bad |= static_cast<std::uint32_t>((bits & 0x7f800000u) == 0x7f800000u);
    }
    return bad == 0;
}

}  // namespace vondrel
