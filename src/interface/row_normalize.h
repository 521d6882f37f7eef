// Unit-length rows for the cosine and correlation metrics. Plain C++.
#pragma once

#include <cstdint>

namespace vondrel {

// Normalises one row in place, in double precision. The row is first scaled
// by its largest absolute value (no overflow for huge values), centred when
// `center`, then divided by its norm. Returns true for a zero row (written as
// zeros): all zeros, constant under centring, or zero norm. A NaN or infinite
// value throws std::invalid_argument("metric normalization requires finite values").
bool normalize_row(double* values, std::int64_t ncol, bool center);

}  // namespace vondrel
