#include "engines/float_keys.h"

namespace vondrel {

namespace {

// Four independent sums, each in ascending column order, so every key is
// bit-identical to the one-at-a-time form.
template <bool InnerProduct>
void four_keys(const float* xa, const float* b0, const float* b1, const float* b2, const float* b3,
               std::size_t d, float* out) {
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    for (std::size_t j = 0; j < d; ++j) {
        const float a = xa[j];
        if (InnerProduct) {
            s0 += b0[j] * a;
            s1 += b1[j] * a;
            s2 += b2[j] * a;
            s3 += b3[j] * a;
        } else {
            const float d0 = a - b0[j], d1 = a - b1[j], d2 = a - b2[j], d3 = a - b3[j];
            s0 += d0 * d0;
            s1 += d1 * d1;
            s2 += d2 * d2;
            s3 += d3 * d3;
        }
    }
    if (InnerProduct) {
        out[0] = -s0;
        out[1] = -s1;
        out[2] = -s2;
        out[3] = -s3;
    } else {
        out[0] = s0;
        out[1] = s1;
        out[2] = s2;
        out[3] = s3;
    }
}

}  // namespace

void row_keys_many(const float* data, std::size_t d, std::size_t a, const std::int32_t* rows,
                   std::size_t count, int metric, float* keys) {
    const float* xa = data + a * d;
    std::size_t t = 0;
    for (; t + 4 <= count; t += 4) {
        const float* b0 = data + static_cast<std::size_t>(rows[t]) * d;
        const float* b1 = data + static_cast<std::size_t>(rows[t + 1]) * d;
        const float* b2 = data + static_cast<std::size_t>(rows[t + 2]) * d;
        const float* b3 = data + static_cast<std::size_t>(rows[t + 3]) * d;
        if (metric == kKeyInnerProduct)
            four_keys<true>(xa, b0, b1, b2, b3, d, keys + t);
        else
            four_keys<false>(xa, b0, b1, b2, b3, d, keys + t);
    }
    for (; t < count; ++t) keys[t] = row_key(data, d, a, static_cast<std::size_t>(rows[t]), metric);
}

}  // namespace vondrel
