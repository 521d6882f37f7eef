// Scalar, AVX2 and AVX-512 scan kernels; the wide code carries function-level
// target attributes and runs only after the exact kernel's processor check.
#include "filebacked/block_scan_kernel.h"

#include <algorithm>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Without this macro only the scalar kernel is compiled, and scan_kernel returns it for every
// path.
#define VONDREL_SCAN_X86 1
#endif

namespace vondrel {
namespace scan {
namespace {

// The reference: one pair at a time, abandoned on its own.
std::uint64_t scalar_kernel(const ScanTile& t, const ScanGroup& g, int cols, bool abandon, double* sums) {
    // Bit qi * 16 + r stands for one pair: query 2 with tile row 5 is bit 37.
    std::uint64_t candidates = 0;
    for (int qi = 0; qi < g.count; ++qi) {
        const double* q = g.rows[qi];
        const double limit = g.limits[qi];
        for (int r = 0; r < kScanTileRows; ++r) {
            // A padding row keeps this zero as its stored sum, so zero in sums does not mean a
            // match; the returned bits decide.
            double acc = 0.0;
            if (r < t.rows) {
                int c = 0;
                while (c < cols) {
                    // With abandon set and 40 columns the steps end at 16, 32 and 40; without it
                    // one step covers all columns.
                    const int end = abandon ? std::min(cols, c + kAbandonColumns) : cols;
                    for (; c < end; ++c) {
                        const double d = t.values[c * kScanTileRows + r] - q[c];
                        acc = acc + d * d;
                    }
                    // The terms are squares, so a sum above the limit cannot come back down. The
                    // test is strict because a pair exactly at the limit is still a candidate.
                    if (abandon && acc > limit) break;
                }
            }
            sums[qi * kScanTileRows + r] = acc;
            // A NaN sum fails this comparison, so such a pair is never a candidate.
            if (r < t.rows && acc <= limit) candidates |= std::uint64_t(1) << (qi * kScanTileRows + r);
        }
    }
    return candidates;
}

#ifdef VONDREL_SCAN_X86

// The attribute enables the instructions for single functions, so the rest of the file still runs
// on processors without them.
#define VONDREL_SCAN_AVX2 __attribute__((target("avx2")))
#define VONDREL_SCAN_AVX512 __attribute__((target("avx512f")))

// Multiply and add stay two separately rounded operations. A fused multiply-add rounds once and
// could differ from the scalar sum in the last bits.
VONDREL_SCAN_AVX2 inline __m256d sq_step256(__m256d acc, __m256d x, __m256d y) {
    const __m256d d = _mm256_sub_pd(x, y);
    return _mm256_add_pd(acc, _mm256_mul_pd(d, d));
}

// Two queries against the 16 tile rows: eight accumulators of four lanes.
VONDREL_SCAN_AVX2 std::uint32_t avx2_two(const ScanTile& t, const double* q0, const double* q1, double l0,
                                         double l1, bool two, int cols, bool abandon, double* out) {
    // The first digit is the query, the second the block of four tile rows: a12 holds query 1
    // against rows 8 to 11.
    __m256d a00 = _mm256_setzero_pd(), a01 = a00, a02 = a00, a03 = a00;
    __m256d a10 = a00, a11 = a00, a12 = a00, a13 = a00;
    // Padding rows and a missing second query always count as exceeding.
    alignas(32) double pad[kScanTileRows];
    // With 5 valid rows, pad[5] to pad[15] are 1, so the later test "pad > 0" marks exactly the
    // padding lanes.
    for (int r = 0; r < kScanTileRows; ++r) pad[r] = r < t.rows ? 0.0 : 1.0;
    // The aligned loads hold because pad is 32-byte aligned and each step of four doubles is 32
    // bytes.
    const __m256d p0 = _mm256_load_pd(pad), p1 = _mm256_load_pd(pad + 4);
    const __m256d p2 = _mm256_load_pd(pad + 8), p3 = _mm256_load_pd(pad + 12);
    // With one query the second limit is -1, which no sum of squares can be at or below.
    const __m256d lim0 = _mm256_set1_pd(l0), lim1 = _mm256_set1_pd(two ? l1 : -1.0);
    const __m256d zero = _mm256_setzero_pd();
    int c = 0;
    while (c < cols) {
        const int end = abandon ? std::min(cols, c + kAbandonColumns) : cols;
        const double* x = t.values + c * kScanTileRows;
        for (; c < end; ++c, x += kScanTileRows) {
            const __m256d x0 = _mm256_loadu_pd(x), x1 = _mm256_loadu_pd(x + 4);
            const __m256d x2 = _mm256_loadu_pd(x + 8), x3 = _mm256_loadu_pd(x + 12);
            // When the second query is missing, q1 points to the same row as q0, so this read
            // stays valid.
            const __m256d y0 = _mm256_set1_pd(q0[c]), y1 = _mm256_set1_pd(q1[c]);
            a00 = sq_step256(a00, x0, y0);
            a01 = sq_step256(a01, x1, y0);
            a02 = sq_step256(a02, x2, y0);
            a03 = sq_step256(a03, x3, y0);
            a10 = sq_step256(a10, x0, y1);
            a11 = sq_step256(a11, x1, y1);
            a12 = sq_step256(a12, x2, y1);
            a13 = sq_step256(a13, x3, y1);
        }
        // After the last column there is nothing left to save, so the test is skipped and the loop
        // ends.
        if (!abandon || c >= cols) continue;
        // A lane is done when its sum exceeds the limit or it is padding.
        __m256d done = _mm256_and_pd(_mm256_or_pd(_mm256_cmp_pd(a00, lim0, _CMP_GT_OQ), _mm256_cmp_pd(p0, zero, _CMP_GT_OQ)),
                                     _mm256_or_pd(_mm256_cmp_pd(a01, lim0, _CMP_GT_OQ), _mm256_cmp_pd(p1, zero, _CMP_GT_OQ)));
        done = _mm256_and_pd(done, _mm256_or_pd(_mm256_cmp_pd(a02, lim0, _CMP_GT_OQ), _mm256_cmp_pd(p2, zero, _CMP_GT_OQ)));
        done = _mm256_and_pd(done, _mm256_or_pd(_mm256_cmp_pd(a03, lim0, _CMP_GT_OQ), _mm256_cmp_pd(p3, zero, _CMP_GT_OQ)));
        // A missing second query has no say in whether the block may stop.
        if (two) {
            done = _mm256_and_pd(done, _mm256_or_pd(_mm256_cmp_pd(a10, lim1, _CMP_GT_OQ), _mm256_cmp_pd(p0, zero, _CMP_GT_OQ)));
            done = _mm256_and_pd(done, _mm256_or_pd(_mm256_cmp_pd(a11, lim1, _CMP_GT_OQ), _mm256_cmp_pd(p1, zero, _CMP_GT_OQ)));
            done = _mm256_and_pd(done, _mm256_or_pd(_mm256_cmp_pd(a12, lim1, _CMP_GT_OQ), _mm256_cmp_pd(p2, zero, _CMP_GT_OQ)));
            done = _mm256_and_pd(done, _mm256_or_pd(_mm256_cmp_pd(a13, lim1, _CMP_GT_OQ), _mm256_cmp_pd(p3, zero, _CMP_GT_OQ)));
        }
        // Lane i of done combines rows i, i + 4, i + 8 and i + 12, so all four bits set means that
        // every valid pair is past its limit. One pair still at or below it keeps the whole block
        // running.
        if (_mm256_movemask_pd(done) == 0xF) break;
    }
    _mm256_storeu_pd(out, a00);
    _mm256_storeu_pd(out + 4, a01);
    _mm256_storeu_pd(out + 8, a02);
    _mm256_storeu_pd(out + 12, a03);
    // With 5 valid rows this is 0x1F, which removes the padding rows from the result.
    const std::uint32_t valid = t.rows >= kScanTileRows ? 0xFFFFu : ((1u << t.rows) - 1u);
    // Each movemask gives four bits, shifted to their rows: row 6 is lane 2 of a01 and becomes bit
    // 6.
    std::uint32_t keep = static_cast<std::uint32_t>(_mm256_movemask_pd(_mm256_cmp_pd(a00, lim0, _CMP_LE_OQ))) |
                         (static_cast<std::uint32_t>(_mm256_movemask_pd(_mm256_cmp_pd(a01, lim0, _CMP_LE_OQ))) << 4) |
                         (static_cast<std::uint32_t>(_mm256_movemask_pd(_mm256_cmp_pd(a02, lim0, _CMP_LE_OQ))) << 8) |
                         (static_cast<std::uint32_t>(_mm256_movemask_pd(_mm256_cmp_pd(a03, lim0, _CMP_LE_OQ))) << 12);
    keep &= valid;
    if (two) {
        // Written only for a real second query, so out needs 32 doubles then and 16 otherwise.
        _mm256_storeu_pd(out + 16, a10);
        _mm256_storeu_pd(out + 20, a11);
        _mm256_storeu_pd(out + 24, a12);
        _mm256_storeu_pd(out + 28, a13);
        std::uint32_t k1 = static_cast<std::uint32_t>(_mm256_movemask_pd(_mm256_cmp_pd(a10, lim1, _CMP_LE_OQ))) |
                           (static_cast<std::uint32_t>(_mm256_movemask_pd(_mm256_cmp_pd(a11, lim1, _CMP_LE_OQ))) << 4) |
                           (static_cast<std::uint32_t>(_mm256_movemask_pd(_mm256_cmp_pd(a12, lim1, _CMP_LE_OQ))) << 8) |
                           (static_cast<std::uint32_t>(_mm256_movemask_pd(_mm256_cmp_pd(a13, lim1, _CMP_LE_OQ))) << 12);
        keep |= (k1 & valid) << 16;
    }
    return keep;
}

VONDREL_SCAN_AVX2 std::uint64_t avx2_kernel(const ScanTile& t, const ScanGroup& g, int cols, bool abandon,
                                            double* sums) {
    std::uint64_t candidates = 0;
    // A group of three takes two passes: queries 0 and 1 together, then query 2 alone.
    for (int qi = 0; qi < g.count; qi += 2) {
        const bool two = qi + 1 < g.count;
        const std::uint32_t keep = avx2_two(t, g.rows[qi], g.rows[two ? qi + 1 : qi], g.limits[qi],
                                            g.limits[two ? qi + 1 : qi], two, cols, abandon, sums + qi * kScanTileRows);
        // Widened before the shift, because the second pass shifts by 32, which a 32-bit value
        // cannot take.
        candidates |= static_cast<std::uint64_t>(keep) << (qi * kScanTileRows);
    }
    return candidates;
}

// The 16 pairs of one query at or below its limit (valid rows only).
VONDREL_SCAN_AVX512 inline std::uint64_t within(__m512d lo, __m512d hi, __m512d lim, __mmask8 v0, __mmask8 v1) {
    // Lanes outside the mask compare as 0, so padding rows need no further masking here.
    return static_cast<std::uint64_t>(_mm512_mask_cmp_pd_mask(v0, lo, lim, _CMP_LE_OQ)) |
           (static_cast<std::uint64_t>(_mm512_mask_cmp_pd_mask(v1, hi, lim, _CMP_LE_OQ)) << 8);
}

// Up to four queries against the 16 tile rows: eight accumulators of eight
// lanes. Missing queries repeat the last one and are neither tested nor stored.
VONDREL_SCAN_AVX512 std::uint64_t avx512_kernel(const ScanTile& t, const ScanGroup& g, int cols, bool abandon,
                                                double* sums) {
    // Needs a count of at least 1. With two queries last is 1, so q2 and q3 both repeat row 1 and
    // every pointer read below is a filled one.
    const int last = g.count - 1;
    const double* q0 = g.rows[0];
    const double* q1 = g.rows[last < 1 ? last : 1];
    const double* q2 = g.rows[last < 2 ? last : 2];
    const double* q3 = g.rows[last < 3 ? last : 3];
    __m512d a00 = _mm512_setzero_pd(), a01 = a00, a10 = a00, a11 = a00;
    __m512d a20 = a00, a21 = a00, a30 = a00, a31 = a00;
    // Lanes that need not exceed their limit: padding rows, missing queries.
    const unsigned valid = t.rows >= kScanTileRows ? 0xFFFFu : ((1u << t.rows) - 1u);
    // v0 covers tile rows 0 to 7 and v1 rows 8 to 15; 5 valid rows give 0x1F and 0.
    const __mmask8 v0 = static_cast<__mmask8>(valid & 0xFF), v1 = static_cast<__mmask8>(valid >> 8);
    const __m512d l0 = _mm512_set1_pd(g.limits[0]);
    const __m512d l1 = _mm512_set1_pd(g.limits[last < 1 ? last : 1]);
    const __m512d l2 = _mm512_set1_pd(g.limits[last < 2 ? last : 2]);
    const __m512d l3 = _mm512_set1_pd(g.limits[last < 3 ? last : 3]);
    int c = 0;
    while (c < cols) {
        const int end = abandon ? std::min(cols, c + kAbandonColumns) : cols;
        const double* x = t.values + c * kScanTileRows;
        for (; c < end; ++c, x += kScanTileRows) {
            const __m512d x0 = _mm512_loadu_pd(x);
            const __m512d x1 = _mm512_loadu_pd(x + 8);
            // The four queries take turns with the same two loaded halves of the column, so each
            // tile value is loaded once per column.
            __m512d y = _mm512_set1_pd(q0[c]);
            __m512d d = _mm512_sub_pd(x0, y);
            // AVX-512F has fused instructions of its own, so equality with the scalar sums relies
            // on the compiler not contracting this pair.
            a00 = _mm512_add_pd(a00, _mm512_mul_pd(d, d));
            d = _mm512_sub_pd(x1, y);
            a01 = _mm512_add_pd(a01, _mm512_mul_pd(d, d));
            y = _mm512_set1_pd(q1[c]);
            d = _mm512_sub_pd(x0, y);
            a10 = _mm512_add_pd(a10, _mm512_mul_pd(d, d));
            d = _mm512_sub_pd(x1, y);
            a11 = _mm512_add_pd(a11, _mm512_mul_pd(d, d));
            y = _mm512_set1_pd(q2[c]);
            d = _mm512_sub_pd(x0, y);
            a20 = _mm512_add_pd(a20, _mm512_mul_pd(d, d));
            d = _mm512_sub_pd(x1, y);
            a21 = _mm512_add_pd(a21, _mm512_mul_pd(d, d));
            y = _mm512_set1_pd(q3[c]);
            d = _mm512_sub_pd(x0, y);
            a30 = _mm512_add_pd(a30, _mm512_mul_pd(d, d));
            d = _mm512_sub_pd(x1, y);
            a31 = _mm512_add_pd(a31, _mm512_mul_pd(d, d));
        }
        if (!abandon || c >= cols) continue;
        // Every valid lane above its limit (a lane at or below keeps the block).
        __mmask8 keep0 = _mm512_mask_cmp_pd_mask(v0, a00, l0, _CMP_LE_OQ) | _mm512_mask_cmp_pd_mask(v1, a01, l0, _CMP_LE_OQ);
        // Repeated queries are left out of the test, as they are in the result.
        if (g.count > 1)
            keep0 |= _mm512_mask_cmp_pd_mask(v0, a10, l1, _CMP_LE_OQ) | _mm512_mask_cmp_pd_mask(v1, a11, l1, _CMP_LE_OQ);
        if (g.count > 2)
            keep0 |= _mm512_mask_cmp_pd_mask(v0, a20, l2, _CMP_LE_OQ) | _mm512_mask_cmp_pd_mask(v1, a21, l2, _CMP_LE_OQ);
        if (g.count > 3)
            keep0 |= _mm512_mask_cmp_pd_mask(v0, a30, l3, _CMP_LE_OQ) | _mm512_mask_cmp_pd_mask(v1, a31, l3, _CMP_LE_OQ);
        // Merging the two halves loses which row was kept, but only zero or not matters. A NaN sum
        // counts as not kept; it would stay NaN and could not become a candidate.
        if (keep0 == 0) break;
    }
    _mm512_storeu_pd(sums, a00);
    _mm512_storeu_pd(sums + 8, a01);
    std::uint64_t candidates = within(a00, a01, l0, v0, v1);
    // Sums are stored for real queries only, so the caller's array needs 16 doubles per query in
    // the group.
    if (g.count > 1) {
        _mm512_storeu_pd(sums + 16, a10);
        _mm512_storeu_pd(sums + 24, a11);
        candidates |= within(a10, a11, l1, v0, v1) << 16;
    }
    if (g.count > 2) {
        _mm512_storeu_pd(sums + 32, a20);
        _mm512_storeu_pd(sums + 40, a21);
        candidates |= within(a20, a21, l2, v0, v1) << 32;
    }
    if (g.count > 3) {
        _mm512_storeu_pd(sums + 48, a30);
        _mm512_storeu_pd(sums + 56, a31);
        candidates |= within(a30, a31, l3, v0, v1) << 48;
    }
    return candidates;
}

#endif  // VONDREL_SCAN_X86

}  // namespace

// The processor is not checked here, so the caller must pass a path it supports. The kernels
// abandon at different grain: scalar per pair, AVX2 per two queries, AVX-512 per group. Sums above
// the limit may therefore differ between paths, while the candidate bits and the candidates' sums
// agree.
ScanKernel scan_kernel(exact::KernelPath path) {
#ifdef VONDREL_SCAN_X86
    if (path == exact::KernelPath::avx512) return avx512_kernel;
    if (path == exact::KernelPath::avx2) return avx2_kernel;
#endif
    (void)path;
    // Reached by any path without a wide kernel in this build.
    return scalar_kernel;
}

}  // namespace scan
}  // namespace vondrel
