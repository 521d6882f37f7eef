// Exact mean silhouette of a labelled layout (quadratic in the used points).
// Plain C++.
#pragma once

#include <cstdint>

#include "embedding/column_major.h"

namespace vondrel {

// Points with a label >= 1 (not NA) and finite coordinates take part; the
// result is na_value when fewer than two points or two clusters remain.
// Throws std::invalid_argument when the label count differs from the rows.
double silhouette_score(const DoubleMatrix& layout, const std::int32_t* labels, std::int64_t n_labels,
                        double na_value);

}  // namespace vondrel
