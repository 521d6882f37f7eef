// Non-owning column-major matrix views of R payloads for the embedding code:
// element (i, c) at data[i + c * rows]. Plain C++.
#pragma once

#include <cstdint>

namespace vondrel {

template <typename T>
struct ColumnMajor {
    const T* data = nullptr;
    std::int64_t rows = 0;
    std::int64_t cols = 0;

    T at(std::int64_t i, std::int64_t c) const { return data[i + c * rows]; }
};

using IndexMatrix = ColumnMajor<std::int32_t>;
using DoubleMatrix = ColumnMajor<double>;

}  // namespace vondrel
