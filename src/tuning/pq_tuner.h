// Product-quantizer code sizes: sub-quantizer count and bits for FAISS IVF-PQ,
// and pq_dim / pq_bits for cuVS IVF-PQ adjusted to whole bytes per vector.
//
// FAISS 1.7.3 trains an 8-bit codebook only from 256 x 39 rows; with fewer
// rows the 8-bit default (and an explicit nbits up to 12) passes through
// unchanged and the FAISS route clamps it.
#pragma once

#include <cstdint>
#include <string>

namespace vondrel {
namespace tuning {

constexpr int32_t kMinTrainingRows = 624;
constexpr int32_t kMinTrainingRows8bit = 9984;

struct FaissPqTuning {
    int32_t m;
    int32_t nbits;
    std::string tuning_policy;
    std::string tuning_rule;
    bool tuning_high_dim;
    bool tuning_small_training;
    bool tuning_reduced_codebook_training;
};

FaissPqTuning tune_faiss_pq(int32_t p, int32_t training_rows, int32_t m, int32_t nbits,
                            bool manual, bool force_8bit);

struct CuvsIvfpqTuning {
    int32_t pq_dim;  // 0: the library chooses
    int32_t pq_bits;
    int32_t requested_pq_dim;
    int32_t requested_pq_bits;
    bool pq_alignment_adjusted;
    std::string pq_alignment_rule;
    std::string tuning_policy;
    std::string tuning_rule;
    bool tuning_high_dim;
    bool tuning_reduced_codebook_training;
};

CuvsIvfpqTuning tune_cuvs_ivfpq(int32_t p, int32_t training_rows, int32_t pq_dim,
                                int32_t pq_bits, bool manual);

// Largest divisor of n (n >= 1) that is at most limit; 1 when limit < 2.
int32_t largest_divisor_at_most(int32_t n, int32_t limit);

}  // namespace tuning
}  // namespace vondrel
