// The random-number kit of the native engines. Every call seeds its own
// 32-bit Mersenne Twister from its seed argument (R's generator is never
// touched), so results depend on the arguments alone, never on the workers.
// The distributions are spelled out here rather than taken from <random>,
// whose algorithms differ between standard libraries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace vondrel {

using RandomEngine = std::mt19937;

// The seed argument read as an unsigned 32-bit value.
inline std::uint32_t seed_bits(int seed) { return static_cast<std::uint32_t>(seed); }

// seed + 104729 * (index + 1), modulo 2^32: the per-row seeds of random fills.
std::uint32_t derived_seed(int seed, std::uint64_t index);

// Uniform integer in [0, m - 1] (1 <= m < 2^32) by multiply-shift rejection.
std::uint32_t uniform_below(RandomEngine& engine, std::uint32_t m);

// One engine output rounded to float, times 2^-32; 1 becomes the largest
// float below 1.
float uniform_unit_float(RandomEngine& engine);

// Standard normal floats by Marsaglia's polar method, all in single
// precision; the second value of each accepted pair is kept for the next call.
class PolarNormal {
public:
    float operator()(RandomEngine& engine);

private:
    float saved_ = 0.0f;
    bool has_saved_ = false;
};

// Permutes perm in place; draws two positions per engine output while the
// product of two consecutive ranges fits in 32 bits.
void shuffle_positions(std::vector<std::int32_t>& perm, RandomEngine& engine);

}  // namespace vondrel
