#include "engines/float_keys.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VONDREL_HAVE_AVX2_KEYS 1
#endif

namespace vondrel {

namespace {

#ifdef VONDREL_HAVE_AVX2_KEYS
// Transposes an 8 x 8 block: rows r[0..7] (8 floats each) into columns.
__attribute__((target("avx2"))) inline void transpose8(const float* const* rows, std::size_t j, __m256* col) {
    const __m256 r0 = _mm256_loadu_ps(rows[0] + j), r1 = _mm256_loadu_ps(rows[1] + j);
    const __m256 r2 = _mm256_loadu_ps(rows[2] + j), r3 = _mm256_loadu_ps(rows[3] + j);
    const __m256 r4 = _mm256_loadu_ps(rows[4] + j), r5 = _mm256_loadu_ps(rows[5] + j);
    const __m256 r6 = _mm256_loadu_ps(rows[6] + j), r7 = _mm256_loadu_ps(rows[7] + j);
    const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
    const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
    const __m256 t4 = _mm256_unpacklo_ps(r4, r5), t5 = _mm256_unpackhi_ps(r4, r5);
    const __m256 t6 = _mm256_unpacklo_ps(r6, r7), t7 = _mm256_unpackhi_ps(r6, r7);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    col[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
    col[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
    col[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
    col[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
    col[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
    col[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
    col[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
    col[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// Eight keys at once, one candidate per vector lane: 8 x 8 blocks of the
// candidate rows are transposed so that lane t walks row t's columns in
// ascending order with a separate multiply and add, exactly as the scalar
// form does. Columns beyond the last full block are finished per lane.
template <bool InnerProduct>
__attribute__((target("avx2"))) void eight_keys_avx2(const float* xa, const float* const* b, std::size_t d,
                                                     float* out) {
    __m256 acc = _mm256_setzero_ps();
    std::size_t j = 0;
    for (; j + 8 <= d; j += 8) {
        __m256 col[8];
        transpose8(b, j, col);
        for (int c = 0; c < 8; ++c) {
            const __m256 a = _mm256_broadcast_ss(xa + j + c);
            if (InnerProduct) {
                acc = _mm256_add_ps(acc, _mm256_mul_ps(col[c], a));
            } else {
                const __m256 diff = _mm256_sub_ps(a, col[c]);
                acc = _mm256_add_ps(acc, _mm256_mul_ps(diff, diff));
            }
        }
    }
    float sums[8];
    _mm256_storeu_ps(sums, acc);
    for (int t = 0; t < 8; ++t) {
        float s = sums[t];
        for (std::size_t c = j; c < d; ++c) {
            if (InnerProduct) {
                s += b[t][c] * xa[c];
            } else {
                const float diff = xa[c] - b[t][c];
                s += diff * diff;
            }
        }
        out[t] = InnerProduct ? -s : s;
    }
}

// Eight arbitrary pairs at once, lane t holding pair (a[t], b[t]).
template <bool InnerProduct>
__attribute__((target("avx2"))) void eight_pair_keys_avx2(const float* const* a, const float* const* b,
                                                          std::size_t d, float* out) {
    __m256 acc = _mm256_setzero_ps();
    std::size_t j = 0;
    __m256 ca[8], cb[8];
    for (; j + 8 <= d; j += 8) {
        transpose8(a, j, ca);
        transpose8(b, j, cb);
        for (int c = 0; c < 8; ++c) {
            if (InnerProduct) {
                acc = _mm256_add_ps(acc, _mm256_mul_ps(cb[c], ca[c]));
            } else {
                const __m256 diff = _mm256_sub_ps(ca[c], cb[c]);
                acc = _mm256_add_ps(acc, _mm256_mul_ps(diff, diff));
            }
        }
    }
    float sums[8];
    _mm256_storeu_ps(sums, acc);
    for (int t = 0; t < 8; ++t) {
        float s = sums[t];
        for (std::size_t c = j; c < d; ++c) {
            if (InnerProduct) {
                s += b[t][c] * a[t][c];
            } else {
                const float diff = a[t][c] - b[t][c];
                s += diff * diff;
            }
        }
        out[t] = InnerProduct ? -s : s;
    }
}

bool cpu_has_avx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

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
#ifdef VONDREL_HAVE_AVX2_KEYS
    if (cpu_has_avx2() && d >= 8) {
        const float* b[8];
        for (; t + 8 <= count; t += 8) {
            for (int u = 0; u < 8; ++u) b[u] = data + static_cast<std::size_t>(rows[t + u]) * d;
            if (metric == kKeyInnerProduct)
                eight_keys_avx2<true>(xa, b, d, keys + t);
            else
                eight_keys_avx2<false>(xa, b, d, keys + t);
        }
    }
#endif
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

void pair_keys_many(const float* data, std::size_t d, const std::int32_t* a_rows, const std::int32_t* b_rows,
                    std::size_t count, int metric, float* keys) {
    std::size_t t = 0;
#ifdef VONDREL_HAVE_AVX2_KEYS
    if (cpu_has_avx2() && d >= 8) {
        const float* a[8];
        const float* b[8];
        for (; t + 8 <= count; t += 8) {
            for (int u = 0; u < 8; ++u) {
                a[u] = data + static_cast<std::size_t>(a_rows[t + u]) * d;
                b[u] = data + static_cast<std::size_t>(b_rows[t + u]) * d;
            }
            if (metric == kKeyInnerProduct)
                eight_pair_keys_avx2<true>(a, b, d, keys + t);
            else
                eight_pair_keys_avx2<false>(a, b, d, keys + t);
        }
    }
#endif
    for (; t < count; ++t)
        keys[t] = row_key(data, d, static_cast<std::size_t>(a_rows[t]), static_cast<std::size_t>(b_rows[t]), metric);
}

}  // namespace vondrel
