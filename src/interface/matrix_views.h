// The two forms in which native code sees a matrix argument. Plain C++ (no R
// headers) so that engines and the FAISS backend can take them directly; the
// readers that build them from R values are in matrix_input.h.
//
// MatrixInputView: non-owning, no copy, no finiteness check. Valid while the
// R object lives. A float32 payload carrying the row-major marker is flagged
// `row_major`; use at() or index() rather than assuming column-major order.
//
// RowMajorFloat32View: row-major single precision, element (i, j) at
// data[i * ncol + j]. Points into the R payload when that is already usable,
// else into `owned`. Move-only (moving keeps `data` valid); read-only once
// built, so worker threads may share one view.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vondrel {

// input_layout labels reported by routes that consume a RowMajorFloat32View.
inline constexpr const char* kLayoutRDouble = "r_double_column_major_to_row_major_float32";
inline constexpr const char* kLayoutS4Double = "s4_double_column_major_to_row_major_float32";
inline constexpr const char* kLayoutDirectRowMajor = "float32_payload_direct_row_major";
inline constexpr const char* kLayoutDirectRowCompatible = "float32_payload_direct_row_compatible";
inline constexpr const char* kLayoutColumnMajorFloat32 = "float32_column_major_payload_to_row_major";

struct MatrixInputView {
    int nrow = 0;
    int ncol = 0;
    bool is_float32 = false;             // integer or raw Data payload
    bool row_major = false;              // float32 payload stored row by row
    const double* double_values = nullptr;  // column-major; null when is_float32
    const float* float_values = nullptr;    // stored order; null otherwise

    std::int64_t size() const { return static_cast<std::int64_t>(nrow) * ncol; }

    // Offset of element (i, j) in the stored payload.
    std::int64_t index(std::int64_t i, std::int64_t j) const {
        return (is_float32 && row_major) ? i * ncol + j : i + j * nrow;
    }
    double at(std::int64_t i, std::int64_t j) const {
        return is_float32 ? static_cast<double>(float_values[index(i, j)])
                          : double_values[index(i, j)];
    }
    // Bit pattern of a float32 element (copied unchanged by the transforms).
    std::uint32_t float_bits(std::int64_t i, std::int64_t j) const {
        std::uint32_t bits;
        std::memcpy(&bits, float_values + index(i, j), sizeof bits);
        return bits;
    }
};

struct RowMajorFloat32View {
    const float* data = nullptr;
    int nrow = 0;
    int ncol = 0;
    bool input_owns_data = false;                   // a copy was made
    bool float32_compatibility_conversion = false;  // doubles narrowed to float
    std::string input_layout;
    std::vector<float> owned;

    RowMajorFloat32View() = default;
    RowMajorFloat32View(RowMajorFloat32View&&) noexcept = default;
    RowMajorFloat32View& operator=(RowMajorFloat32View&&) noexcept = default;
    RowMajorFloat32View(const RowMajorFloat32View&) = delete;
    RowMajorFloat32View& operator=(const RowMajorFloat32View&) = delete;

    std::int64_t size() const { return static_cast<std::int64_t>(nrow) * ncol; }
    const float* row(std::int64_t i) const { return data + i * ncol; }
};

}  // namespace vondrel
