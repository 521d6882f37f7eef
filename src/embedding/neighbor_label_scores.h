// Scores of neighbour lists against each other and against label codes: the
// mean rank shift between two neighbour lists, the majority label of each
// row's neighbours and the normalised batch entropy among them. Plain C++;
// failures throw std::invalid_argument with the caller-facing message.
#pragma once

#include <cstdint>

#include "embedding/column_major.h"

namespace vondrel {

// Mean |rank in high - rank in embedding| over the first K = min(k, columns)
// ranks; NaN (the caller reports NA) when K < 1 or there are no rows.
double mean_neighbor_rank_error(const IndexMatrix& high, const IndexMatrix& embed, int k, double na_value);

// Majority code among the first min(k, columns) valid neighbours of each row,
// ties to the smallest code; rows without a vote get na_code.
void majority_vote_labels(const IndexMatrix& knn, const std::int32_t* labels, std::int64_t n_labels, int k,
                          std::int64_t label_count, std::int32_t na_code, std::int32_t* out);

// Mean over rows with a valid neighbour of the Shannon entropy of batch codes
// divided by ln(batch_count); na_value when K < 1, batch_count < 2 or no row counts.
double batch_entropy(const IndexMatrix& knn, const std::int32_t* batch, std::int64_t n_batch, int k,
                     std::int64_t batch_count, double na_value);

}  // namespace vondrel
