/*
 * Validates the scores and the fraction, flags the excluded rows, gathers the rest as (confidence,
 * row) pairs, and splits off the lowest by partial selection rather than a full sort. The fraction
 * applies to the candidates left after exclusion, while the reported share is relative to all n
 * rows.
 */
#include "embedding/low_confidence_selection.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "embedding/label_codes.h"

namespace vondrel {

LowConfidenceSelection select_low_confidence_rows(const double* confidence, std::int64_t n,
                                                  const std::int32_t* excluded, std::int64_t n_excluded,
                                                  double fraction) {
    if (n < 1) throw std::invalid_argument("confidence must be non-empty");
    if (!std::isfinite(fraction) || fraction <= 0)
        throw std::invalid_argument("fraction must be a positive finite value");
    for (std::int64_t i = 0; i < n; ++i) {
        // Excluded rows are checked too; a NaN would break the ordering that the selection below
        // relies on.
        if (!std::isfinite(confidence[i])) throw std::invalid_argument("confidence scores must be finite");
    }
    fraction = std::min(fraction, 1.0);
    // One flag per row makes repeated exclusions count once, and NA or out-of-range entries drop
    // out.
    std::vector<char> is_excluded(static_cast<std::size_t>(n), 0);
    for (std::int64_t j = 0; j < n_excluded; ++j) {
        const std::int64_t r = zero_based_row(excluded[j], n);
        if (r >= 0) is_excluded[static_cast<std::size_t>(r)] = 1;
    }
    std::vector<std::pair<double, std::int32_t>> candidates;
    for (std::int64_t i = 0; i < n; ++i) {
        if (!is_excluded[static_cast<std::size_t>(i)]) candidates.emplace_back(confidence[i], static_cast<std::int32_t>(i));
    }
    const std::int64_t m = static_cast<std::int64_t>(candidates.size());
    LowConfidenceSelection out;
    // With every row excluded the defaults stand: no rows, no threshold, all_policy false.
    if (m == 0) return out;
    const double wanted = std::ceil(fraction * static_cast<double>(m));
    // Rounding up can reach all candidates below fraction 1: 0.7 of 3 gives ceil(2.1) = 3.
    if (wanted >= static_cast<double>(m)) {
        out.all_policy = true;
        out.selected = m;
        out.selected_fraction = static_cast<double>(m) / static_cast<double>(n);
        return out;
    }
    const std::int64_t s = std::max<std::int64_t>(static_cast<std::int64_t>(wanted), 1);
    // Pairs compare by confidence, then row, which settles ties. For m = 10 and fraction 0.25, s =
    // 3: position 2 receives the third smallest pair, whose confidence is the threshold, and
    // positions 0 to 2 hold the selection in no set order, hence the later sort.
    std::nth_element(candidates.begin(), candidates.begin() + (s - 1), candidates.end());
    const double threshold = candidates[static_cast<std::size_t>(s - 1)].first;
    out.rows.reserve(static_cast<std::size_t>(s));
    for (std::int64_t j = 0; j < s; ++j) out.rows.push_back(candidates[static_cast<std::size_t>(j)].second + 1);
    std::sort(out.rows.begin(), out.rows.end());
    out.selected = s;
    out.selected_fraction = static_cast<double>(s) / static_cast<double>(n);
    out.has_threshold = true;
    out.confidence_threshold = threshold;
    return out;
}

}  // namespace vondrel
