/*
 * Turns raw 32-bit engine outputs into bounded integers, unit floats, normal values and
 * permutations. The caller's engine is advanced in place, and rejection loops make the number of
 * outputs used vary. Changing the order or number of draws therefore changes every later result
 * for the same seed.
 */
#include "engines/random_draws.h"

#include <cmath>
#include <limits>
#include <utility>

namespace vondrel {

std::uint32_t derived_seed(int seed, std::uint64_t index) {
    return seed_bits(seed) + 104729u * static_cast<std::uint32_t>(index + 1);
}

std::uint32_t uniform_below(RandomEngine& engine, std::uint32_t m) {
    std::uint64_t z = static_cast<std::uint64_t>(engine()) * m;
    if (static_cast<std::uint32_t>(z) < m) {
        // The threshold is 2^32 mod m, the surplus that would bias the result; for m = 6 it is 4,
        // so low words 0 to 3 are redrawn. Since it is below m, the outer test avoids most
        // divisions.
        const std::uint32_t threshold = static_cast<std::uint32_t>(0u - m) % m;
        while (static_cast<std::uint32_t>(z) < threshold) z = static_cast<std::uint64_t>(engine()) * m;
    }
    return static_cast<std::uint32_t>(z >> 32);
}

float uniform_unit_float(RandomEngine& engine) {
    const float value = static_cast<float>(static_cast<std::uint32_t>(engine())) * 0x1p-32f;
    return value >= 1.0f ? std::nextafter(1.0f, 0.0f) : value;
}

float PolarNormal::operator()(RandomEngine& engine) {
    if (has_saved_) {
        has_saved_ = false;
        return saved_;
    }
    float x, y, s;
    do {
        x = 2.0f * uniform_unit_float(engine) - 1.0f;
        y = 2.0f * uniform_unit_float(engine) - 1.0f;
        // Zero is rejected because the logarithm and the division below need s > 0.
        s = x * x + y * y;
    } while (s > 1.0f || s == 0.0f);
    const float f = std::sqrt(-2.0f * std::log(s) / s);
    saved_ = x * f;
    has_saved_ = true;
    return y * f;
}

void shuffle_positions(std::vector<std::int32_t>& perm, RandomEngine& engine) {
    const std::size_t n = perm.size();
    if (n < 2) return;
    const std::uint64_t range = std::numeric_limits<std::uint32_t>::max();
    // True for n up to 65535. An even n first places position 1 alone, leaving an even number of
    // positions for the pairs.
    if (range / n >= n) {
        std::size_t i = 1;
        if (n % 2 == 0) {
            std::swap(perm[1], perm[uniform_below(engine, 2)]);
            i = 2;
        }
        while (i < n) {
            const std::uint32_t span = static_cast<std::uint32_t>(i + 2);
            // One draw encodes two indices: at i = 2, span is 4 and z lies in [0, 11], so z = 7
            // swaps position 2 with 1 and position 3 with 3.
            const std::uint32_t z = uniform_below(engine, static_cast<std::uint32_t>(i + 1) * span);
            std::swap(perm[i], perm[z / span]);
            std::swap(perm[i + 1], perm[z % span]);
            i += 2;
        }
    } else {
        for (std::size_t i = 1; i < n; ++i)
            std::swap(perm[i], perm[uniform_below(engine, static_cast<std::uint32_t>(i + 1))]);
    }
}

}  // namespace vondrel
