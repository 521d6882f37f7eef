// Scalar, AVX2 and AVX-512 block kernels with runtime dispatch. The package
// is built with baseline flags, so the wide code carries function-level
// target attributes and runs only after the processor check.
#include "engines/exact_kernel.h"

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Guards all the wide code. On other processors only the scalar kernels are compiled and the
// selectors below fall through to them.
#define VONDREL_X86 1
#endif

namespace vondrel {
namespace exact {

namespace {

// The scalar reference: one pair at a time, columns in ascending order.
template <Accumulation A>
void scalar_block(const DoubleBlock& b, const DoubleGroup& g, int cols, double* out) {
    for (int qi = 0; qi < g.count; ++qi) {
        const double* q = g.rows[qi];
        // Read for every accumulation but used only by centered_dot.
        const double mq = g.means[qi];
        for (int r = 0; r < kBlockRows; ++r) {
            // The block's means pointer is touched only for centered_dot, the one case for which
            // it has to be set.
            const double mx = A == Accumulation::centered_dot ? b.means[r] : 0.0;
            double acc = 0.0;
            for (int c = 0; c < cols; ++c) {
                const double x = b.base[c * b.col_stride + r];
                const double y = q[c * g.col_stride];
                // A is a template argument, so this choice is fixed for each instantiation and
                // does not vary inside the loop.
                if (A == Accumulation::squared_difference) {
                    const double d = x - y;
                    // Product and sum round separately, as in the wide steps; a fused operation
                    // would round once and could change the last bits.
                    acc = acc + d * d;
                } else if (A == Accumulation::dot) {
                    acc = acc + x * y;
                } else {
                    acc = acc + (x - mx) * (y - mq);
                }
            }
            // Results lie query by query, 16 per query: query 2 against block row 5 goes to
            // out[37].
            out[qi * kBlockRows + r] = acc;
        }
    }
}

// Turns the run-time accumulation into a template instance once per call, outside the loops. The
// signature has to match DoubleKernel, as for the two wide versions.
void scalar_kernel(Accumulation a, const DoubleBlock& b, const DoubleGroup& g, int cols, double* out) {
    switch (a) {
        case Accumulation::squared_difference: scalar_block<Accumulation::squared_difference>(b, g, cols, out); break;
        case Accumulation::dot: scalar_block<Accumulation::dot>(b, g, cols, out); break;
        case Accumulation::centered_dot: scalar_block<Accumulation::centered_dot>(b, g, cols, out); break;
    }
}

#ifdef VONDREL_X86

// Lets one function use wide instructions in a baseline build. Such a function may be called only
// after the processor check, or it can stop on an illegal instruction.
#define VONDREL_AVX2 __attribute__((target("avx2")))
// These three features are the ones detect_best_path tests; the two lists have to change together.
#define VONDREL_AVX512 __attribute__((target("avx512f,avx512bw,avx512vnni")))

// One column step for four pairs, with the same operand order as the scalar loop. The means mx and
// my are ignored unless A is centered_dot.
template <Accumulation A>
VONDREL_AVX2 inline __m256d step256(__m256d acc, __m256d x, __m256d y, __m256d mx, __m256d my) {
    if (A == Accumulation::squared_difference) {
        const __m256d d = _mm256_sub_pd(x, y);
        return _mm256_add_pd(acc, _mm256_mul_pd(d, d));
    } else if (A == Accumulation::dot) {
        return _mm256_add_pd(acc, _mm256_mul_pd(x, y));
    } else {
        return _mm256_add_pd(acc, _mm256_mul_pd(_mm256_sub_pd(x, mx), _mm256_sub_pd(y, my)));
    }
}

// Two queries against the 16 block rows: eight accumulators of four lanes.
template <Accumulation A>
VONDREL_AVX2 void avx2_two(const DoubleBlock& b, const double* q0, const double* q1,
                           std::ptrdiff_t qs, double m0, double m1, int cols, double* out0,
                           double* out1) {
    // The first digit is the query and the second the quarter of the block: a12 sums query 1
    // against block rows 8 to 11.
    __m256d a00 = _mm256_setzero_pd(), a01 = a00, a02 = a00, a03 = a00;
    __m256d a10 = a00, a11 = a00, a12 = a00, a13 = a00;
    __m256d mx0 = a00, mx1 = a00, mx2 = a00, mx3 = a00;
    // For the other accumulations the means stay zero and b.means is not read.
    if (A == Accumulation::centered_dot) {
        mx0 = _mm256_loadu_pd(b.means);
        mx1 = _mm256_loadu_pd(b.means + 4);
        mx2 = _mm256_loadu_pd(b.means + 8);
        mx3 = _mm256_loadu_pd(b.means + 12);
    }
    const __m256d my0 = _mm256_set1_pd(m0), my1 = _mm256_set1_pd(m1);
    const double* x = b.base;
    for (int c = 0; c < cols; ++c, x += b.col_stride) {
        // Unaligned loads, because the base may point into an R matrix read in place, where a
        // column can start at any double.
        const __m256d x0 = _mm256_loadu_pd(x), x1 = _mm256_loadu_pd(x + 4);
        const __m256d x2 = _mm256_loadu_pd(x + 8), x3 = _mm256_loadu_pd(x + 12);
        // One query value is copied to all four lanes, so each lane follows its own pair. No lanes
        // are added together at the end, which keeps the scalar order of summation.
        const __m256d y0 = _mm256_set1_pd(q0[c * qs]);
        const __m256d y1 = _mm256_set1_pd(q1[c * qs]);
        a00 = step256<A>(a00, x0, y0, mx0, my0);
        a01 = step256<A>(a01, x1, y0, mx1, my0);
        a02 = step256<A>(a02, x2, y0, mx2, my0);
        a03 = step256<A>(a03, x3, y0, mx3, my0);
        a10 = step256<A>(a10, x0, y1, mx0, my1);
        a11 = step256<A>(a11, x1, y1, mx1, my1);
        a12 = step256<A>(a12, x2, y1, mx2, my1);
        a13 = step256<A>(a13, x3, y1, mx3, my1);
    }
    _mm256_storeu_pd(out0, a00);
    _mm256_storeu_pd(out0 + 4, a01);
    _mm256_storeu_pd(out0 + 8, a02);
    _mm256_storeu_pd(out0 + 12, a03);
    // A null out1 marks a missing second query, whose sums are dropped.
    if (out1 != nullptr) {
        _mm256_storeu_pd(out1, a10);
        _mm256_storeu_pd(out1 + 4, a11);
        _mm256_storeu_pd(out1 + 8, a12);
        _mm256_storeu_pd(out1 + 12, a13);
    }
}

template <Accumulation A>
VONDREL_AVX2 void avx2_block(const DoubleBlock& b, const DoubleGroup& g, int cols, double* out) {
    // Three queries take two calls: queries 0 and 1, then query 2 paired with itself and a null
    // second output.
    for (int qi = 0; qi < g.count; qi += 2) {
        const bool two = qi + 1 < g.count;
        avx2_two<A>(b, g.rows[qi], two ? g.rows[qi + 1] : g.rows[qi], g.col_stride, g.means[qi],
                    two ? g.means[qi + 1] : g.means[qi], cols, out + qi * kBlockRows,
                    two ? out + (qi + 1) * kBlockRows : nullptr);
    }
}

VONDREL_AVX2 void avx2_kernel(Accumulation a, const DoubleBlock& b, const DoubleGroup& g, int cols, double* out) {
    switch (a) {
        case Accumulation::squared_difference: avx2_block<Accumulation::squared_difference>(b, g, cols, out); break;
        case Accumulation::dot: avx2_block<Accumulation::dot>(b, g, cols, out); break;
        case Accumulation::centered_dot: avx2_block<Accumulation::centered_dot>(b, g, cols, out); break;
    }
}

// Eight-lane twin of step256; a change to the arithmetic has to be made in both and in
// scalar_block to keep the sums bit-identical.
template <Accumulation A>
VONDREL_AVX512 inline __m512d step512(__m512d acc, __m512d x, __m512d y, __m512d mx, __m512d my) {
    if (A == Accumulation::squared_difference) {
        const __m512d d = _mm512_sub_pd(x, y);
        return _mm512_add_pd(acc, _mm512_mul_pd(d, d));
    } else if (A == Accumulation::dot) {
        return _mm512_add_pd(acc, _mm512_mul_pd(x, y));
    } else {
        return _mm512_add_pd(acc, _mm512_mul_pd(_mm512_sub_pd(x, mx), _mm512_sub_pd(y, my)));
    }
}

// Up to four queries against the 16 block rows: eight accumulators of eight
// lanes. Missing queries repeat the last one and are not stored.
template <Accumulation A>
VONDREL_AVX512 void avx512_block(const DoubleBlock& b, const DoubleGroup& g, int cols, double* out) {
    // The group must hold 1 to kMaxGroup queries. With count = 2, last is 1, so q2 and q3 both
    // point at query 1 and every load stays on a real row.
    const int last = g.count - 1;
    const double* q0 = g.rows[0];
    const double* q1 = g.rows[last < 1 ? last : 1];
    const double* q2 = g.rows[last < 2 ? last : 2];
    const double* q3 = g.rows[last < 3 ? last : 3];
    const std::ptrdiff_t qs = g.col_stride;
    __m512d a00 = _mm512_setzero_pd(), a01 = a00, a10 = a00, a11 = a00;
    __m512d a20 = a00, a21 = a00, a30 = a00, a31 = a00;
    __m512d mx0 = a00, mx1 = a00;
    if (A == Accumulation::centered_dot) {
        mx0 = _mm512_loadu_pd(b.means);
        mx1 = _mm512_loadu_pd(b.means + 8);
    }
    // The means use the same capped indices as the row pointers, so each query is centred by its
    // own mean.
    const __m512d my0 = _mm512_set1_pd(g.means[0]);
    const __m512d my1 = _mm512_set1_pd(g.means[last < 1 ? last : 1]);
    const __m512d my2 = _mm512_set1_pd(g.means[last < 2 ? last : 2]);
    const __m512d my3 = _mm512_set1_pd(g.means[last < 3 ? last : 3]);
    const double* x = b.base;
    for (int c = 0; c < cols; ++c, x += b.col_stride) {
        const __m512d x0 = _mm512_loadu_pd(x), x1 = _mm512_loadu_pd(x + 8);
        const std::ptrdiff_t o = c * qs;
        // y is reused for the four queries in turn; each value must feed both halves of the block
        // before the next one is loaded.
        __m512d y = _mm512_set1_pd(q0[o]);
        a00 = step512<A>(a00, x0, y, mx0, my0);
        a01 = step512<A>(a01, x1, y, mx1, my0);
        y = _mm512_set1_pd(q1[o]);
        a10 = step512<A>(a10, x0, y, mx0, my1);
        a11 = step512<A>(a11, x1, y, mx1, my1);
        y = _mm512_set1_pd(q2[o]);
        a20 = step512<A>(a20, x0, y, mx0, my2);
        a21 = step512<A>(a21, x1, y, mx1, my2);
        y = _mm512_set1_pd(q3[o]);
        a30 = step512<A>(a30, x0, y, mx0, my3);
        a31 = step512<A>(a31, x1, y, mx1, my3);
    }
    _mm512_storeu_pd(out, a00);
    _mm512_storeu_pd(out + 8, a01);
    // Stores follow the real count, so out needs room for only count * 16 values and the repeated
    // queries leave no trace.
    if (g.count > 1) {
        _mm512_storeu_pd(out + 16, a10);
        _mm512_storeu_pd(out + 24, a11);
    }
    if (g.count > 2) {
        _mm512_storeu_pd(out + 32, a20);
        _mm512_storeu_pd(out + 40, a21);
    }
    if (g.count > 3) {
        _mm512_storeu_pd(out + 48, a30);
        _mm512_storeu_pd(out + 56, a31);
    }
}

VONDREL_AVX512 void avx512_kernel(Accumulation a, const DoubleBlock& b, const DoubleGroup& g, int cols, double* out) {
    switch (a) {
        case Accumulation::squared_difference: avx512_block<Accumulation::squared_difference>(b, g, cols, out); break;
        case Accumulation::dot: avx512_block<Accumulation::dot>(b, g, cols, out); break;
        case Accumulation::centered_dot: avx512_block<Accumulation::centered_dot>(b, g, cols, out); break;
    }
}

// Integer dot products, four queries at a time: pairs of int16 products
// summed into int32 lanes (exact for the value bounds the caller checks).
VONDREL_AVX2 void avx2_int_kernel(const IntBlock& b, const IntGroup& g, int pairs, std::int32_t* out) {
    // A group of six takes two rounds: queries 0 to 3, then 4 and 5 with n = 2, where the two
    // spare slots repeat query 5.
    for (int q0 = 0; q0 < g.count; q0 += 4) {
        const int n = g.count - q0 < 4 ? g.count - q0 : 4;
        const std::int32_t* r[4];
        for (int i = 0; i < 4; ++i) r[i] = g.rows[q0 + (i < n ? i : n - 1)];
        __m256i a00 = _mm256_setzero_si256(), a01 = a00, a10 = a00, a11 = a00;
        __m256i a20 = a00, a21 = a00, a30 = a00, a31 = a00;
        const std::int32_t* x = b.base;
        for (int t = 0; t < pairs; ++t, x += b.pair_stride) {
            // Each int32 holds two columns of one row, so eight lanes cover block rows 0 to 7 and
            // the next load covers rows 8 to 15.
            const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x));
            const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 8));
            const std::ptrdiff_t o = t * g.pair_stride;
            // Copies the query's column pair to every lane as a unit, so low half meets low half
            // and high meets high.
            __m256i y = _mm256_set1_epi32(r[0][o]);
            // The multiply-add joins both columns: row pair (3, 4) with query pair (5, 6) gives 15
            // + 24 = 39. The running sum is a plain int32 that would wrap, hence the bounds on the
            // values.
            a00 = _mm256_add_epi32(a00, _mm256_madd_epi16(x0, y));
            a01 = _mm256_add_epi32(a01, _mm256_madd_epi16(x1, y));
            y = _mm256_set1_epi32(r[1][o]);
            a10 = _mm256_add_epi32(a10, _mm256_madd_epi16(x0, y));
            a11 = _mm256_add_epi32(a11, _mm256_madd_epi16(x1, y));
            y = _mm256_set1_epi32(r[2][o]);
            a20 = _mm256_add_epi32(a20, _mm256_madd_epi16(x0, y));
            a21 = _mm256_add_epi32(a21, _mm256_madd_epi16(x1, y));
            y = _mm256_set1_epi32(r[3][o]);
            a30 = _mm256_add_epi32(a30, _mm256_madd_epi16(x0, y));
            a31 = _mm256_add_epi32(a31, _mm256_madd_epi16(x1, y));
        }
        // Each round starts 16 results per finished query further on: the second one at out[64].
        std::int32_t* o = out + q0 * kBlockRows;
        // Two registers per query in row order, so query i owns entries 2i and 2i + 1.
        const __m256i acc[8] = {a00, a01, a10, a11, a20, a21, a30, a31};
        for (int i = 0; i < n; ++i) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + i * kBlockRows), acc[2 * i]);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + i * kBlockRows + 8), acc[2 * i + 1]);
        }
    }
}

// Eight queries against the 16 block rows, one VNNI instruction per pair.
VONDREL_AVX512 void avx512_int_kernel(const IntBlock& b, const IntGroup& g, int pairs, std::int32_t* out) {
    const int last = g.count - 1;
    const std::int32_t* r[kMaxIntGroup];
    // Needs at least one query. Spare slots repeat the last row, so the loop below can run eight
    // queries without a branch.
    for (int i = 0; i < kMaxIntGroup; ++i) r[i] = g.rows[i <= last ? i : last];
    __m512i a0 = _mm512_setzero_si512(), a1 = a0, a2 = a0, a3 = a0;
    __m512i a4 = a0, a5 = a0, a6 = a0, a7 = a0;
    const std::int32_t* x = b.base;
    for (int t = 0; t < pairs; ++t, x += b.pair_stride) {
        // Sixteen int32 pairs fill one register, so the whole block is one load and each query
        // needs a single accumulator.
        const __m512i xv = _mm512_loadu_si512(x);
        const std::ptrdiff_t o = t * g.pair_stride;
        // Multiplies both int16 halves, adds the two products and adds them to the accumulator
        // without saturation, so it matches the AVX2 pair of instructions.
        a0 = _mm512_dpwssd_epi32(a0, xv, _mm512_set1_epi32(r[0][o]));
        a1 = _mm512_dpwssd_epi32(a1, xv, _mm512_set1_epi32(r[1][o]));
        a2 = _mm512_dpwssd_epi32(a2, xv, _mm512_set1_epi32(r[2][o]));
        a3 = _mm512_dpwssd_epi32(a3, xv, _mm512_set1_epi32(r[3][o]));
        a4 = _mm512_dpwssd_epi32(a4, xv, _mm512_set1_epi32(r[4][o]));
        a5 = _mm512_dpwssd_epi32(a5, xv, _mm512_set1_epi32(r[5][o]));
        a6 = _mm512_dpwssd_epi32(a6, xv, _mm512_set1_epi32(r[6][o]));
        a7 = _mm512_dpwssd_epi32(a7, xv, _mm512_set1_epi32(r[7][o]));
    }
    const __m512i acc[8] = {a0, a1, a2, a3, a4, a5, a6, a7};
    // One store writes all 16 results of a query; the sums of repeated queries are left out.
    for (int i = 0; i < g.count; ++i) _mm512_storeu_si512(out + i * kBlockRows, acc[i]);
}

#endif  // VONDREL_X86

// Tests the widest path first and relies on nothing but the processor's own report.
KernelPath detect_best_path() {
#ifdef VONDREL_X86
    __builtin_cpu_init();
    // All three features are required, since double and integer kernels share one path: a
    // processor with avx512f but no avx512vnni goes on to the AVX2 test.
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vnni"))
        return KernelPath::avx512;
    if (__builtin_cpu_supports("avx2")) return KernelPath::avx2;
#endif
    return KernelPath::scalar;
}

// -1 means no forced path. Atomic, so a change from one thread can be read by others without a
// data race.
std::atomic<int> forced_path{-1};

}  // namespace

KernelPath best_kernel_path() {
    // Detection runs once, on the first call; the language makes this initialisation thread-safe.
    static const KernelPath best = detect_best_path();
    return best;
}

KernelPath active_kernel_path() {
    const int forced = forced_kernel_path();
    const KernelPath best = best_kernel_path();
    // Relies on the enum values rising with width. On an AVX2 machine, forcing 2 exceeds best = 1
    // and gives AVX2, while forcing 0 gives the scalar path.
    if (forced < 0 || forced > static_cast<int>(best)) return best;
    return static_cast<KernelPath>(forced);
}

// Any negative value is stored as -1, but one too large is kept as given and limited only in
// active_kernel_path. Relaxed order is enough because no other data depends on this value.
void force_kernel_path(int path) { forced_path.store(path < 0 ? -1 : path, std::memory_order_relaxed); }

// Returns the request itself, which can differ from the path in use when the processor lacks it.
int forced_kernel_path() { return forced_path.load(std::memory_order_relaxed); }

// Does not check the processor, so the path should come from active_kernel_path. Without the x86
// code every path gives the scalar kernel.
DoubleKernel double_kernel(KernelPath path) {
#ifdef VONDREL_X86
    if (path == KernelPath::avx512) return avx512_kernel;
    if (path == KernelPath::avx2) return avx2_kernel;
#endif
    (void)path;
    return scalar_kernel;
}

IntKernel int_kernel(KernelPath path) {
#ifdef VONDREL_X86
    if (path == KernelPath::avx512) return avx512_int_kernel;
    if (path == KernelPath::avx2) return avx2_int_kernel;
#endif
    (void)path;
    // There is no scalar integer kernel, so callers must test for null and use the double kernel
    // instead.
    return nullptr;
}

}  // namespace exact
}  // namespace vondrel
