// Row-major single-precision rows as FAISS consumes them, with per-row flags
// for rows that normalise to zero under "cosine" and "correlation". Built
// from R values by faiss_input_adapter.h; everything here is plain C++.
//
// `data` points into the R object's payload when that is used in place (the
// caller keeps the object alive and unchanged), else into `owned`. Move-only;
// moving keeps `data` valid.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vondrel {

struct FaissFloat32View {
    const float* data = nullptr;
    int nrow = 0;
    int ncol = 0;
    bool ready = true;
    bool input_owns_data = false;                   // data points into owned
    bool float32_compatibility_conversion = false;  // doubles narrowed to float
    std::string input_layout = "unknown";
    std::vector<float> owned;
    std::vector<std::uint8_t> zero_rows;  // empty, or 1 per row that normalised to zero

    FaissFloat32View() = default;
    FaissFloat32View(FaissFloat32View&&) noexcept = default;
    FaissFloat32View& operator=(FaissFloat32View&&) noexcept = default;
    FaissFloat32View(const FaissFloat32View&) = delete;
    FaissFloat32View& operator=(const FaissFloat32View&) = delete;

    std::int64_t size() const { return static_cast<std::int64_t>(nrow) * ncol; }
    const float* row(std::int64_t i) const { return data + i * ncol; }
};

// True for the two metrics whose rows are normalised before FAISS sees them.
bool faiss_metric_normalizes(const std::string& metric);

// Zero-row flags of the view for `metric` (nrow bytes). For "cosine" and
// "correlation" a float32 payload not yet normalised is normalised into an
// owned copy ("_normalized_copy" appended to input_layout); rows already
// normalised while reading return their flags. Other metrics: all zero.
std::vector<std::uint8_t> normalize_faiss_float32_view(FaissFloat32View& view,
                                                       const std::string& metric);

// Column-major nrow x ncol doubles into row-major floats (out resized).
// Throws std::invalid_argument("FAISS backend requires finite numeric input")
// for a value that is not finite or too large for single precision.
void faiss_finite_float_copy(const double* x, std::int64_t nrow, std::int64_t ncol,
                             std::vector<float>& out, int n_threads);

}  // namespace vondrel
