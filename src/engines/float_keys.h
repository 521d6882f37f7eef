// Single-precision ranking keys of the approximate engines, accumulated over
// the columns in ascending order: the squared Euclidean distance (metric code
// 0) or the negated inner product (code 3; -0 when there are no columns).
// Square roots and shifts are taken only when results are written.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engines/exact_kernel.h"

namespace vondrel {

constexpr int kKeyEuclidean = 0;
constexpr int kKeyInnerProduct = 3;

inline float squared_euclidean_key(const float* a, const float* b, std::size_t d) {
    float s = 0.0f;
    for (std::size_t j = 0; j < d; ++j) {
        const float diff = a[j] - b[j];
        s += diff * diff;
    }
    return s;
}

inline float negated_inner_product_key(const float* a, const float* b, std::size_t d) {
    float s = 0.0f;
    for (std::size_t j = 0; j < d; ++j) s += b[j] * a[j];
    return -s;
}

// Key between rows a and b of a row-major n x d matrix.
inline float row_key(const float* data, std::size_t d, std::size_t a, std::size_t b, int metric) {
    const float* xa = data + a * d;
    const float* xb = data + b * d;
    return metric == kKeyInnerProduct ? negated_inner_product_key(xa, xb, d) : squared_euclidean_key(xa, xb, d);
}

// The widest path of the batched keys this processor runs (AVX-512 needs F
// and BW), and the one in use: narrower while exact::force_kernel_path holds
// a narrower path, so tests can compare the paths.
exact::KernelPath best_key_path();
exact::KernelPath active_key_path();

// Keys between row a and each of count rows, with the same arithmetic as
// row_key; many accumulations run side by side for speed.
void row_keys_many(const float* data, std::size_t d, std::size_t a, const std::int32_t* rows,
                   std::size_t count, int metric, float* keys);

// Keys of the pairs (a_rows[t], b_rows[t]), each as row_key(a, b) computes it.
void pair_keys_many(const float* data, std::size_t d, const std::int32_t* a_rows, const std::int32_t* b_rows,
                    std::size_t count, int metric, float* keys);

}  // namespace vondrel
