// Distant-row audit: the rows of a source farthest from their nearest centre,
// among evenly spaced candidate rows or over the whole source. Plain C++;
// rows come in through a hook (a file source or the synthetic generator).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "filebacked/nearest_center.h"

namespace vondrel {
namespace posting {

struct AuditRequest {
    std::uint64_t rows = 0;            // N
    const CenterSet* centers = nullptr;
    std::uint64_t sample = 0;
    std::uint64_t chunk_rows = 1;
    std::uint64_t candidate_rows = 0;  // 0: full scan
    int workers = 1;
};

struct AuditHooks {
    // Rows [start, start + count) as row-major floats; out is resized.
    std::function<void(std::uint64_t start, std::uint64_t count, std::vector<float>& out)> read_rows;
    std::function<void()> poll_interrupt;
};

// 1-based rows by descending distance, equal distances by descending row.
std::vector<std::int32_t> posting_distant_rows(const AuditRequest& request, const AuditHooks& hooks);

// Rows of the synthetic source: row r, column j holds
// float(j) * 0.01f + float(r mod 10007) / 10007.0f, each step in float.
void synthetic_rows(std::uint64_t start, std::uint64_t count, std::uint64_t cols, std::vector<float>& out);

// The 0-based candidate rows of a sampled audit: the middle row of each of
// M equal slices of N rows.
std::uint64_t audit_candidate_row(std::uint64_t i, std::uint64_t candidates, std::uint64_t rows);

}  // namespace posting
}  // namespace vondrel
