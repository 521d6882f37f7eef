/*
 * Hashes a matrix's shape, value type and stored bytes into one 64-bit number and renders such
 * numbers as text. One Fnv state is fed in a fixed order, so changing the order or width of a step
 * changes the fingerprints.
 */
#include "interface/fingerprint.h"

#include <cstdio>
#include <stdexcept>

#include "interface/row_major_copy.h"

namespace vondrel {
namespace {

constexpr std::uint64_t kStart = 0x14650fb0739d0383ULL;
constexpr std::uint64_t kPrime = 0x100000001b3ULL;

struct Fnv {
    std::uint64_t h = kStart;
    void bytes(const unsigned char* p, std::size_t n) {
        // Unsigned arithmetic wraps modulo 2^64, which the hash relies on.
        for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * kPrime;
    }
    void int32_le(std::int32_t v) {
        const std::uint32_t u = static_cast<std::uint32_t>(v);
        const unsigned char b[4] = {static_cast<unsigned char>(u), static_cast<unsigned char>(u >> 8),
                                    static_cast<unsigned char>(u >> 16), static_cast<unsigned char>(u >> 24)};
        bytes(b, 4);
    }
};

}  // namespace

// Payload bytes are hashed as the machine stores them (little-endian).
std::uint64_t matrix_fingerprint_bytes(std::int64_t nrow, std::int64_t ncol, bool is_float32,
                                       const void* payload) {
    // Runs before nrow * ncol is formed, so neither the product nor the int32 casts can overflow.
    if (nrow < 0 || ncol < 0 || nrow > INT32_MAX || ncol > INT32_MAX ||
        (ncol > 0 && nrow > kMaxMatrixValues / ncol)) {
        throw std::length_error(matrix_limit_message());
    }
    Fnv f;
    // Hashing the shape keeps a 2 x 3 and a 3 x 2 matrix with equal bytes apart.
    f.int32_le(static_cast<std::int32_t>(nrow));
    f.int32_le(static_cast<std::int32_t>(ncol));
    const unsigned char type = is_float32 ? 0x66 : 0x64;
    f.bytes(&type, 1);
    const std::uint64_t width = is_float32 ? 4 : 8;
    f.bytes(static_cast<const unsigned char*>(payload),
            static_cast<std::size_t>(static_cast<std::uint64_t>(nrow * ncol) * width));
    return f.h;
}

std::string fingerprint_to_hex(std::uint64_t value) {
    char text[17];
    // Zero padding fixes the length: 255 becomes 00000000000000ff.
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return std::string(text, 16);
}

}  // namespace vondrel
