/*
 * Scores a neighbour table in three ways: how far neighbour ranks shift between two spaces, which
 * label dominates around each row, and how evenly batches mix there. The two label-based functions
 * first compact the codes, then tally each row's neighbours in one shared count array. A touched
 * list records the codes seen, so that clearing costs as much as the neighbours, not as much as
 * the codes.
 */
#include "embedding/neighbor_label_scores.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "embedding/label_codes.h"

namespace vondrel {

double mean_neighbor_rank_error(const IndexMatrix& high, const IndexMatrix& embed, int k, double na_value) {
    if (high.rows != embed.rows)
        throw std::invalid_argument("high_indices and embed_indices must have the same row count");
    const std::int64_t K = std::min<std::int64_t>({static_cast<std::int64_t>(k), high.cols, embed.cols});
    if (K < 1 || high.rows == 0) return na_value;
    double sum = 0;
    for (std::int64_t i = 0; i < high.rows; ++i) {
        for (std::int64_t c = 0; c < K; ++c) {
            const std::int32_t v = embed.at(i, c);
            // A neighbour missing from the first K high-dimensional ones gets rank K + 1. With K =
            // 3, embed {7, 9, 4} and high {9, 7, 5}, the shifts are 1, 1 and |4 - 3| = 1, so the
            // row's mean is 1.
            std::int64_t p = K + 1;
            for (std::int64_t h = 0; h < K; ++h) {
                if (high.at(i, h) == v) {
                    p = h + 1;
                    break;
                }
            }
            sum += static_cast<double>(std::llabs(p - (c + 1)));
        }
    }
    return sum / (static_cast<double>(high.rows) * static_cast<double>(K));
}

void majority_vote_labels(const IndexMatrix& knn, const std::int32_t* labels, std::int64_t n_labels, int k,
                          std::int64_t label_count, std::int32_t na_code, std::int32_t* out) {
    if (n_labels != knn.rows) throw std::invalid_argument("labels length must match KNN row count");
    const std::int64_t K = std::min<std::int64_t>(k, knn.cols);
    if (K < 1) throw std::invalid_argument("k must be positive");
    const std::int64_t n = knn.rows;
    const CompactCodes codes = compact_codes(labels, n, label_count);
    std::vector<std::int32_t> votes(codes.code.size(), 0);
    std::vector<std::int32_t> touched;
    touched.reserve(static_cast<std::size_t>(K));
    for (std::int64_t i = 0; i < n; ++i) {
        touched.clear();
        for (std::int64_t c = 0; c < K; ++c) {
            const std::int64_t r = zero_based_row(knn.at(i, c), n);
            // Neighbours that are NA or out of range, and those without a valid label, cast no
            // vote.
            if (r < 0) continue;
            const std::int32_t code = codes.of_row[static_cast<std::size_t>(r)];
            if (code < 0) continue;
            if (votes[static_cast<std::size_t>(code)]++ == 0) touched.push_back(code);
        }
        // Strictly more votes wins; equal counts go to the smaller code.
        std::int32_t best = -1, best_votes = 0;
        for (const std::int32_t code : touched) {
            const std::int32_t v = votes[static_cast<std::size_t>(code)];
            // Compact codes ascend with the original ones, so the smaller compact code is also the
            // smaller label. The first code always replaces best, since its count is at least 1.
            if (v > best_votes || (v == best_votes && code < best)) {
                best = code;
                best_votes = v;
            }
            // The counts must be back at zero before the next row, because the test for 0 above
            // decides what enters touched.
            votes[static_cast<std::size_t>(code)] = 0;
        }
        out[i] = best < 0 ? na_code : codes.code[static_cast<std::size_t>(best)];
    }
}

double batch_entropy(const IndexMatrix& knn, const std::int32_t* batch, std::int64_t n_batch, int k,
                     std::int64_t batch_count, double na_value) {
    if (n_batch != knn.rows) throw std::invalid_argument("batch length must match KNN row count");
    const std::int64_t K = std::min<std::int64_t>(knn.cols, k);
    // At least two batches are needed, as log(1) is 0 and would be the divisor below.
    if (K < 1 || batch_count < 2) return na_value;
    const std::int64_t n = knn.rows;
    const CompactCodes codes = compact_codes(batch, n, batch_count);
    std::vector<std::int32_t> counts(codes.code.size(), 0);
    std::vector<std::int32_t> touched;
    touched.reserve(static_cast<std::size_t>(K));
    const double log_b = std::log(static_cast<double>(batch_count));
    double sum = 0;
    std::int64_t counted = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        touched.clear();
        std::int64_t total = 0;
        for (std::int64_t c = 0; c < K; ++c) {
            const std::int64_t r = zero_based_row(knn.at(i, c), n);
            if (r < 0) continue;
            const std::int32_t code = codes.of_row[static_cast<std::size_t>(r)];
            if (code < 0) continue;
            if (counts[static_cast<std::size_t>(code)]++ == 0) touched.push_back(code);
            ++total;
        }
        // A row without usable neighbours is left out of the mean instead of counting as 0.
        // Nothing was tallied, so no reset is needed.
        if (total == 0) continue;
        // Codes in ascending order, so the sum does not depend on neighbour order.
        std::sort(touched.begin(), touched.end());
        double h = 0;
        for (const std::int32_t code : touched) {
            const double p = static_cast<double>(counts[static_cast<std::size_t>(code)]) / static_cast<double>(total);
            h -= p * std::log(p);
            counts[static_cast<std::size_t>(code)] = 0;
        }
        // Dividing by the log of the declared batch count, not of the batches present, scales the
        // entropy to 0..1. Four declared batches with neighbours split 2 and 2 give log 2 / log 4
        // = 0.5.
        sum += h / log_b;
        ++counted;
    }
    return counted == 0 ? na_value : sum / static_cast<double>(counted);
}

}  // namespace vondrel
