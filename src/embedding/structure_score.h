// Neighbour preservation, local trustworthiness, local continuity and label
// accuracy of a layout over a set of kept rows, against high-dimensional
// neighbour lists. Rows split over worker threads; every kept row's values
// are summed afterwards in row order, so the result does not depend on the
// thread count. Plain C++.
#pragma once

#include <cstdint>

#include "embedding/column_major.h"

namespace vondrel {

struct StructureScoreRequest {
    DoubleMatrix layout;               // n x d
    IndexMatrix indices;               // n rows (one per layout row) or m rows (one per kept row)
    const std::int32_t* keep = nullptr;  // m 1-based layout rows
    std::int64_t n_keep = 0;
    int preserve_k = 1;
    const std::int32_t* labels = nullptr;  // n codes, or none
    std::int64_t n_labels = 0;
    std::int64_t label_count = 0;
};

struct StructureScores {
    std::int64_t counted = 0;       // all scores are NA when 0
    double knn_preservation = 0;
    double local_trustworthiness = 0;
    double local_continuity = 0;
    double structure_score = 0;
    std::int64_t accuracy_count = 0;  // accuracy is NaN when 0
    double embedding_knn_accuracy = 0;
};

// Checks the request (std::invalid_argument) before any worker starts.
void validate_structure_score(const StructureScoreRequest& request);

// Worker count: 1 below 128 kept rows, else min(hardware threads, 4).
int structure_score_workers(std::int64_t n_keep);

StructureScores knn_structure_score(const StructureScoreRequest& request, int workers);

}  // namespace vondrel
