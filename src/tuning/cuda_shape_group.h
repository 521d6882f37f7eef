// CUDA shape groups of the automatic GPU choices, by row and column count;
// the backend selector and the CUDA IVF-Flat tuner read the same groups.
#pragma once

#include <cstdint>
#include <string_view>

namespace vondrel {
namespace tuning {

// R's integer NA is the most negative 32-bit integer and is compared as such.
constexpr std::string_view cuda_auto_shape_group_for(int32_t n, int32_t p) {
    if (n <= 4999) {
        if (p >= 1024) return "small_n_very_high_dim";
        if (p >= 128) return "small_n_high_dim";
        return "general";
    }
    if (n <= 19999) return p >= 128 ? "small_high_dim" : "general";
    if (n <= 199999) {
        if (p >= 256) return "medium_high_dim";
        if (p >= 129) return "general";
        return "medium_low_dim";
    }
    if (n <= 499999) return "general";
    if (p >= 256) return "large_high_dim";
    if (p >= 65) return "general";
    return "large_low_dim";
}

}  // namespace tuning
}  // namespace vondrel
