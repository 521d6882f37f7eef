/*
 * Renumbers sparse integer codes densely in two passes, first collecting the distinct valid codes,
 * then looking up each row's position among them.
 */
#include "embedding/label_codes.h"

#include <algorithm>

namespace vondrel {

CompactCodes compact_codes(const std::int32_t* codes, std::int64_t n, std::int64_t max_code) {
    CompactCodes out;
    out.of_row.assign(static_cast<std::size_t>(n), -1);
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int32_t c = codes[i];
        if (c != kNaInteger && c >= 1 && c <= max_code) out.code.push_back(c);
    }
    // Sorting must precede unique and lower_bound. Codes {7, 3, 7} become the list {3, 7} and the
    // rows {1, 0, 1}.
    std::sort(out.code.begin(), out.code.end());
    out.code.erase(std::unique(out.code.begin(), out.code.end()), out.code.end());
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int32_t c = codes[i];
        if (c == kNaInteger || c < 1 || c > max_code) continue;
        const auto at = std::lower_bound(out.code.begin(), out.code.end(), c);
        out.of_row[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(at - out.code.begin());
    }
    return out;
}

}  // namespace vondrel
