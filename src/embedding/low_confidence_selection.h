// Picks the rows of lowest projection confidence. Plain C++.
#pragma once

#include <cstdint>
#include <vector>

namespace vondrel {

struct LowConfidenceSelection {
    // 1-based rows in increasing order; unused under the "all" policy, where
    // the caller reports NULL: every candidate, excluded rows still left out.
    std::vector<std::int32_t> rows;
    bool all_policy = false;     // policy "all" rather than "low_confidence"
    std::int64_t selected = 0;
    double selected_fraction = 0;
    bool has_threshold = false;  // confidence_threshold is NA otherwise
    double confidence_threshold = 0;
};

// The ceil(fraction * m) least confident of the m rows not excluded (ties to
// the smaller row). Throws std::invalid_argument with the caller's messages.
LowConfidenceSelection select_low_confidence_rows(const double* confidence, std::int64_t n,
                                                  const std::int32_t* excluded, std::int64_t n_excluded,
                                                  double fraction);

}  // namespace vondrel
