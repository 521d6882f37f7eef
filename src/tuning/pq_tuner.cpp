/*
 * Chooses product-quantizer code sizes under two different constraints: the FAISS tuner makes the
 * sub-quantizer count divide the dimension, and the cuVS tuner makes the code length a whole
 * number of bytes. In both, an explicit value goes ahead of the default and is then limited, and
 * the number of training rows picks the default bits. The rule strings are set last because they
 * describe the outcome of those steps.
 */
#include "tuning/pq_tuner.h"

#include <algorithm>
#include <numeric>

#include "tuning/tuner_common.h"

namespace vondrel {
namespace tuning {

// Walks divisor pairs up to sqrt(n), so a huge prime dimension stays cheap.
int32_t largest_divisor_at_most(int32_t n, int32_t limit) {
    if (limit < 2 || n < 2) return 1;
    int32_t best = 1;
    // The 64-bit counter keeps i * i from overflowing. For n 12 and limit 5 the pairs 1-12, 2-6
    // and 3-4 leave 4 as the best.
    for (int64_t i = 1; i * i <= n; ++i) {
        if (n % i != 0) continue;
        const int64_t j = n / i;
        if (i <= limit && i > best) best = static_cast<int32_t>(i);
        if (j <= limit && j > best) best = static_cast<int32_t>(j);
    }
    return best;
}

FaissPqTuning tune_faiss_pq(int32_t p, int32_t training_rows, int32_t m, int32_t nbits,
                            bool manual, bool force_8bit) {
    FaissPqTuning t;
    const int32_t p1 = count_or_one(p);
    t.tuning_high_dim = !is_na(p) && p >= 256;
    const bool rows_known = !is_na(training_rows);
    t.tuning_small_training = rows_known && training_rows < kMinTrainingRows;
    t.tuning_reduced_codebook_training =
        rows_known && training_rows >= kMinTrainingRows && training_rows < kMinTrainingRows8bit;

    // The default is at most 96: p 128 gives 64, and a prime such as 97 gives 1.
    const int32_t start = is_na(m) ? largest_divisor_at_most(p1, std::min(96, p1)) : m;
    const int32_t m1 = std::max(1, std::min(start, p1));
    // Only an explicit m can change here: m 10 with p 64 becomes 8.
    t.m = largest_divisor_at_most(p1, m1);

    // Below 624 rows this is false, so the default stays at 8 bits; only 624 to 9983 rows select
    // 4.
    const bool four_bit = t.tuning_reduced_codebook_training && !force_8bit;
    const int32_t bits = is_na(nbits) ? (four_bit ? 4 : 8) : nbits;
    t.nbits = std::min(std::max(bits, 4), 12);

    if (t.tuning_small_training) t.tuning_rule = "small_training_rows_minimum_pq";
    else if (four_bit) t.tuning_rule = "training_rows_4bit_pq";
    else if (p1 >= 256) t.tuning_rule = "high_dim_largest_divisor_pq";
    else t.tuning_rule = "dimension_largest_divisor_pq";
    t.tuning_policy = manual ? "manual_options" : "auto_dimension";
    return t;
}

CuvsIvfpqTuning tune_cuvs_ivfpq(int32_t p, int32_t training_rows, int32_t pq_dim,
                                int32_t pq_bits, bool manual) {
    CuvsIvfpqTuning t;
    const int32_t P = count_or_one(p);
    t.tuning_high_dim = !is_na(p) && p >= 256;
    // Unlike the FAISS tuner, this has no lower limit, so fewer than 624 rows also select 4 bits.
    t.tuning_reduced_codebook_training = !is_na(training_rows) && training_rows < kMinTrainingRows8bit;

    const int32_t D = (!is_na(pq_dim) && pq_dim >= 0) ? pq_dim : 0;
    t.requested_pq_dim = is_na(pq_dim) ? 0 : pq_dim;
    int32_t b;
    if (is_na(pq_bits)) {
        b = t.tuning_reduced_codebook_training ? 4 : 8;
        t.requested_pq_bits = b;
    } else {
        t.requested_pq_bits = pq_bits;
        b = std::min(std::max(pq_bits, 4), 8);
    }

    int32_t d;
    if (b == 8) {
        d = std::min(D, P);
        t.pq_alignment_rule = "byte_aligned";
    } else {
        // When the library is to choose, alignment is tested on the full dimension, but 0 is still
        // what gets passed on.
        const int32_t base = D == 0 ? P : std::min(D, P);
        if ((static_cast<int64_t>(base) * b) % 8 == 0) {
            d = D == 0 ? 0 : std::min(D, P);
            t.pq_alignment_rule = "byte_aligned";
        } else {
            // q is the smallest dimension step that fills whole bytes: 2 for 4 bits, 4 for 6 and 8
            // for 5 or 7. With 4 bits, 101 becomes 100; with 5 bits, 7 would drop to 0, so it
            // keeps 7 and moves to 8 bits.
            const int32_t q = 8 / std::gcd(b, 8);
            d = base - base % q;
            if (d >= 1) {
                t.pq_alignment_rule = "pq_dim_reduced_for_byte_alignment";
            } else {
                b = 8;
                d = base;
                t.pq_alignment_rule = "pq_bits_promoted_for_byte_alignment";
            }
        }
    }
    // Also true when pq_dim was merely capped, such as 200 with p 128.
    t.pq_alignment_adjusted = t.pq_alignment_rule != "byte_aligned" || d != D;

    if (t.tuning_reduced_codebook_training && is_na(pq_bits)) t.tuning_rule = "training_rows_4bit_pq";
    else if (t.tuning_high_dim) t.tuning_rule = "high_dim_default_pq";
    else t.tuning_rule = "dimension_default_pq";
    if (t.pq_alignment_adjusted) t.tuning_rule += "_" + t.pq_alignment_rule;

    t.pq_dim = d;
    t.pq_bits = b;
    t.tuning_policy = manual ? "manual_options" : "auto_shape";
    return t;
}

}  // namespace tuning
}  // namespace vondrel
