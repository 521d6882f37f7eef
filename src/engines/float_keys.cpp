// Scalar, AVX2 and AVX-512 key kernels with runtime dispatch (the package is
// built with baseline flags; the wide code carries target attributes). A
// vector lane holds one candidate: the per-column differences and products
// are formed row by row, exactly as the scalar loop forms them, then a block
// of rows is transposed so that each lane adds its own terms in ascending
// column order. Every path therefore gives the scalar key bit for bit.
#include "engines/float_keys.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VONDREL_X86_KEYS 1
#endif

namespace vondrel {

namespace {

// Adds the terms of columns [from, d) to each of `lanes` partial sums and
// writes the keys.
template <bool InnerProduct>
inline void finish_lanes(const float* const* a, const float* const* b, int lanes, std::size_t from, std::size_t d,
                         const float* sums, float* out) {
    for (int t = 0; t < lanes; ++t) {
        float s = sums[t];
        for (std::size_t c = from; c < d; ++c) {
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

#ifdef VONDREL_X86_KEYS

#define VONDREL_KEYS_AVX2 __attribute__((target("avx2")))
#define VONDREL_KEYS_AVX512 __attribute__((target("avx512f,avx512bw")))
// The block loops must stay in registers: inlined and fully unrolled.
#define VONDREL_KEYS_INLINE inline __attribute__((always_inline))
#define VONDREL_UNROLL _Pragma("GCC unroll 16")

// The next chunk's rows are requested line by line while a chunk is summed.
inline void prefetch_line(const float* p) { _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0); }

// In place: t[r] holds 8 terms of row r; afterwards t[c] holds column c of
// the 8 rows.
VONDREL_KEYS_AVX2 VONDREL_KEYS_INLINE void transpose8(__m256* t) {
    const __m256 a0 = _mm256_unpacklo_ps(t[0], t[1]), a1 = _mm256_unpackhi_ps(t[0], t[1]);
    const __m256 a2 = _mm256_unpacklo_ps(t[2], t[3]), a3 = _mm256_unpackhi_ps(t[2], t[3]);
    const __m256 a4 = _mm256_unpacklo_ps(t[4], t[5]), a5 = _mm256_unpackhi_ps(t[4], t[5]);
    const __m256 a6 = _mm256_unpacklo_ps(t[6], t[7]), a7 = _mm256_unpackhi_ps(t[6], t[7]);
    const __m256 b0 = _mm256_shuffle_ps(a0, a2, 0x44), b1 = _mm256_shuffle_ps(a0, a2, 0xEE);
    const __m256 b2 = _mm256_shuffle_ps(a1, a3, 0x44), b3 = _mm256_shuffle_ps(a1, a3, 0xEE);
    const __m256 b4 = _mm256_shuffle_ps(a4, a6, 0x44), b5 = _mm256_shuffle_ps(a4, a6, 0xEE);
    const __m256 b6 = _mm256_shuffle_ps(a5, a7, 0x44), b7 = _mm256_shuffle_ps(a5, a7, 0xEE);
    t[0] = _mm256_permute2f128_ps(b0, b4, 0x20);
    t[1] = _mm256_permute2f128_ps(b1, b5, 0x20);
    t[2] = _mm256_permute2f128_ps(b2, b6, 0x20);
    t[3] = _mm256_permute2f128_ps(b3, b7, 0x20);
    t[4] = _mm256_permute2f128_ps(b0, b4, 0x31);
    t[5] = _mm256_permute2f128_ps(b1, b5, 0x31);
    t[6] = _mm256_permute2f128_ps(b2, b6, 0x31);
    t[7] = _mm256_permute2f128_ps(b3, b7, 0x31);
}

// The same for 16 rows of 16 terms.
VONDREL_KEYS_AVX512 VONDREL_KEYS_INLINE void transpose16(__m512* t) {
    __m512 u[16];
    VONDREL_UNROLL
    for (int r = 0; r < 16; r += 2) {
        u[r] = _mm512_unpacklo_ps(t[r], t[r + 1]);
        u[r + 1] = _mm512_unpackhi_ps(t[r], t[r + 1]);
    }
    VONDREL_UNROLL
    for (int r = 0; r < 16; r += 4) {
        t[r] = _mm512_shuffle_ps(u[r], u[r + 2], 0x44);
        t[r + 1] = _mm512_shuffle_ps(u[r], u[r + 2], 0xEE);
        t[r + 2] = _mm512_shuffle_ps(u[r + 1], u[r + 3], 0x44);
        t[r + 3] = _mm512_shuffle_ps(u[r + 1], u[r + 3], 0xEE);
    }
    VONDREL_UNROLL
    for (int h = 0; h < 16; h += 8) {
        VONDREL_UNROLL
        for (int c = 0; c < 4; ++c) {
            u[h + c] = _mm512_shuffle_f32x4(t[h + c], t[h + c + 4], 0x88);
            u[h + c + 4] = _mm512_shuffle_f32x4(t[h + c], t[h + c + 4], 0xDD);
        }
    }
    VONDREL_UNROLL
    for (int c = 0; c < 8; ++c) {
        t[c] = _mm512_shuffle_f32x4(u[c], u[c + 8], 0x88);
        t[c + 8] = _mm512_shuffle_f32x4(u[c], u[c + 8], 0xDD);
    }
}

// Keys of Groups x 8 lanes, lane t pairing a[t] with b[t] (all a[t] equal
// when SameA, so row a is loaded once per block). The groups run side by side
// so that their chains of additions overlap; `ahead` (Groups x 8 rows, or
// null) is prefetched along the way.
template <bool InnerProduct, bool SameA, int Groups>
VONDREL_KEYS_AVX2 void keys_avx2(const float* const* a, const float* const* b, const float* const* ahead,
                                 std::size_t d, float* out) {
    constexpr int L = 8;
    __m256 acc[Groups];
    for (int g = 0; g < Groups; ++g) acc[g] = _mm256_setzero_ps();
    std::size_t j = 0;
    for (; j + L <= d; j += L) {
        const __m256 xa = _mm256_loadu_ps(a[0] + j);
        VONDREL_UNROLL
        for (int g = 0; g < Groups; ++g) {
            __m256 t[L];
            VONDREL_UNROLL
            for (int r = 0; r < L; ++r) {
                const __m256 x = SameA ? xa : _mm256_loadu_ps(a[g * L + r] + j);
                const __m256 y = _mm256_loadu_ps(b[g * L + r] + j);
                if (InnerProduct) {
                    t[r] = _mm256_mul_ps(y, x);
                } else {
                    const __m256 diff = _mm256_sub_ps(x, y);
                    t[r] = _mm256_mul_ps(diff, diff);
                }
            }
            transpose8(t);
            VONDREL_UNROLL
            for (int c = 0; c < L; ++c) acc[g] = _mm256_add_ps(acc[g], t[c]);
        }
        if (ahead != nullptr && (j & 15) == 0)
            for (int r = 0; r < Groups * L; ++r) prefetch_line(ahead[r] + j);
    }
    for (int g = 0; g < Groups; ++g) {
        float sums[L];
        _mm256_storeu_ps(sums, acc[g]);
        finish_lanes<InnerProduct>(a + g * L, b + g * L, L, j, d, sums, out + g * L);
    }
}

// The same with 16 lanes.
template <bool InnerProduct, bool SameA, int Groups>
VONDREL_KEYS_AVX512 void keys_avx512(const float* const* a, const float* const* b, const float* const* ahead,
                                     std::size_t d, float* out) {
    constexpr int L = 16;
    __m512 acc[Groups];
    for (int g = 0; g < Groups; ++g) acc[g] = _mm512_setzero_ps();
    std::size_t j = 0;
    for (; j + L <= d; j += L) {
        const __m512 xa = _mm512_loadu_ps(a[0] + j);
        VONDREL_UNROLL
        for (int g = 0; g < Groups; ++g) {
            __m512 t[L];
            VONDREL_UNROLL
            for (int r = 0; r < L; ++r) {
                const __m512 x = SameA ? xa : _mm512_loadu_ps(a[g * L + r] + j);
                const __m512 y = _mm512_loadu_ps(b[g * L + r] + j);
                if (InnerProduct) {
                    t[r] = _mm512_mul_ps(y, x);
                } else {
                    const __m512 diff = _mm512_sub_ps(x, y);
                    t[r] = _mm512_mul_ps(diff, diff);
                }
            }
            transpose16(t);
            VONDREL_UNROLL
            for (int c = 0; c < L; ++c) acc[g] = _mm512_add_ps(acc[g], t[c]);
        }
        if (ahead != nullptr)
            for (int r = 0; r < Groups * L; ++r) prefetch_line(ahead[r] + j);
    }
    for (int g = 0; g < Groups; ++g) {
        float sums[L];
        _mm512_storeu_ps(sums, acc[g]);
        finish_lanes<InnerProduct>(a + g * L, b + g * L, L, j, d, sums, out + g * L);
    }
}

using ChunkKernel = void (*)(const float* const*, const float* const*, const float* const*, std::size_t, float*);

template <bool InnerProduct, bool SameA>
ChunkKernel chunk_kernel(exact::KernelPath path, int groups) {
    if (path == exact::KernelPath::avx512)
        return groups == 2 ? keys_avx512<InnerProduct, SameA, 2> : keys_avx512<InnerProduct, SameA, 1>;
    return groups == 2 ? keys_avx2<InnerProduct, SameA, 2> : keys_avx2<InnerProduct, SameA, 1>;
}

#endif  // VONDREL_X86_KEYS

exact::KernelPath detect_key_path() {
#ifdef VONDREL_X86_KEYS
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) return exact::KernelPath::avx512;
    if (__builtin_cpu_supports("avx2")) return exact::KernelPath::avx2;
#endif
    return exact::KernelPath::scalar;
}

// Four independent sums, each in ascending column order.
template <bool InnerProduct>
void four_keys(const float* const* a, const float* const* b, std::size_t d, float* out) {
    const float *a0 = a[0], *a1 = a[1], *a2 = a[2], *a3 = a[3];
    const float *b0 = b[0], *b1 = b[1], *b2 = b[2], *b3 = b[3];
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    for (std::size_t j = 0; j < d; ++j) {
        if (InnerProduct) {
            s0 += b0[j] * a0[j];
            s1 += b1[j] * a1[j];
            s2 += b2[j] * a2[j];
            s3 += b3[j] * a3[j];
        } else {
            const float d0 = a0[j] - b0[j], d1 = a1[j] - b1[j], d2 = a2[j] - b2[j], d3 = a3[j] - b3[j];
            s0 += d0 * d0;
            s1 += d1 * d1;
            s2 += d2 * d2;
            s3 += d3 * d3;
        }
    }
    out[0] = InnerProduct ? -s0 : s0;
    out[1] = InnerProduct ? -s1 : s1;
    out[2] = InnerProduct ? -s2 : s2;
    out[3] = InnerProduct ? -s3 : s3;
}

// Row pointers of a chunk of keys: the a side (one row repeated when all
// pairs share it) and the b side.
struct KeyRows {
    const float* data;
    std::size_t d;
    const std::int32_t* a_rows;  // null: every pair has row `a`
    std::size_t a;
    const std::int32_t* b_rows;
    const float* a_row(std::size_t t) const {
        return data + (a_rows == nullptr ? a : static_cast<std::size_t>(a_rows[t])) * d;
    }
    const float* b_row(std::size_t t) const { return data + static_cast<std::size_t>(b_rows[t]) * d; }
};

template <bool InnerProduct>
void keys_many(const KeyRows& rows, std::size_t count, float* keys) {
    const std::size_t d = rows.d;
    std::size_t t = 0;
    const float* a[32];
    const float* b[32];
#ifdef VONDREL_X86_KEYS
    const bool same_a = rows.a_rows == nullptr;
    const exact::KernelPath path = active_key_path();
    const float* ahead[32];
    // Widest chunks first; each narrower one takes what the wider leave.
    struct Step {
        exact::KernelPath path;
        int lanes, groups;
    };
    const Step steps[] = {{exact::KernelPath::avx512, 16, 2}, {exact::KernelPath::avx512, 16, 1},
                          {exact::KernelPath::avx2, 8, 2}, {exact::KernelPath::avx2, 8, 1}};
    for (const Step& step : steps) {
        if (static_cast<int>(path) < static_cast<int>(step.path) || d < static_cast<std::size_t>(step.lanes)) continue;
        const std::size_t width = static_cast<std::size_t>(step.lanes * step.groups);
        const ChunkKernel kernel = same_a ? chunk_kernel<InnerProduct, true>(step.path, step.groups)
                                          : chunk_kernel<InnerProduct, false>(step.path, step.groups);
        for (; t + width <= count; t += width) {
            for (std::size_t u = 0; u < width; ++u) {
                a[u] = rows.a_row(t + u);
                b[u] = rows.b_row(t + u);
            }
            const bool more = t + 2 * width <= count;
            for (std::size_t u = 0; more && u < width; ++u) ahead[u] = rows.b_row(t + width + u);
            kernel(a, b, more ? ahead : nullptr, d, keys + t);
        }
    }
#endif
    for (; t + 4 <= count; t += 4) {
        for (std::size_t u = 0; u < 4; ++u) {
            a[u] = rows.a_row(t + u);
            b[u] = rows.b_row(t + u);
        }
        four_keys<InnerProduct>(a, b, d, keys + t);
    }
    for (; t < count; ++t) {
        const float* xa = rows.a_row(t);
        const float* xb = rows.b_row(t);
        keys[t] = InnerProduct ? negated_inner_product_key(xa, xb, d) : squared_euclidean_key(xa, xb, d);
    }
}

void keys_many(const KeyRows& rows, std::size_t count, int metric, float* keys) {
    if (metric == kKeyInnerProduct)
        keys_many<true>(rows, count, keys);
    else
        keys_many<false>(rows, count, keys);
}

}  // namespace

exact::KernelPath best_key_path() {
    static const exact::KernelPath best = detect_key_path();
    return best;
}

exact::KernelPath active_key_path() {
    const int forced = exact::forced_kernel_path();
    const exact::KernelPath best = best_key_path();
    if (forced < 0 || forced > static_cast<int>(best)) return best;
    return static_cast<exact::KernelPath>(forced);
}

void row_keys_many(const float* data, std::size_t d, std::size_t a, const std::int32_t* rows, std::size_t count,
                   int metric, float* keys) {
    keys_many(KeyRows{data, d, nullptr, a, rows}, count, metric, keys);
}

void pair_keys_many(const float* data, std::size_t d, const std::int32_t* a_rows, const std::int32_t* b_rows,
                    std::size_t count, int metric, float* keys) {
    keys_many(KeyRows{data, d, a_rows, 0, b_rows}, count, metric, keys);
}

}  // namespace vondrel
