/*
 * Scores how well a layout keeps the neighbours found in the high-dimensional lists. Each worker
 * block builds its own RowScorer, which handles one kept row at a time: it ranks all other layout
 * rows by distance, compares the nearest k with the given list, and lets those same k vote on the
 * label. Results land in one RowScore per kept row, and knn_structure_score averages them after
 * the workers finish. Validation must come first, since the scorer reads the first k list columns
 * without checking bounds.
 */
#include "embedding/structure_score.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "embedding/label_codes.h"
#include "engines/neighbor_heap.h"
#include "engines/worker_runner.h"

namespace vondrel {
namespace {

using Key = Neighbor<double>;  // (squared layout distance, 0-based row)

// The defaults describe a row that could not be scored: with counted at 0 the final averages leave
// it out altogether, rather than counting it as a zero score.
struct RowScore {
    double preservation = 0, trustworthiness = 0, continuity = 0;
    signed char counted = 0;
    signed char vote = -1;  // -1 no vote, 0 wrong, 1 right
};

// Squares order rows just as the distances do, and only the order is used here, so no root is
// taken.
double squared_distance(const DoubleMatrix& x, std::int64_t i, std::int64_t j) {
    if (x.cols == 2) {
        const double dx = x.at(i, 0) - x.at(j, 0), dy = x.at(i, 1) - x.at(j, 1);
        return dx * dx + dy * dy;
    }
    double s = 0;
    for (std::int64_t c = 0; c < x.cols; ++c) {
        const double d = x.at(i, c) - x.at(j, c);
        s += d * d;
    }
    return s;
}

// Owns the heap, the sorted lists and the vote counters that are reused from row to row, so one
// scorer must not be shared between threads. It keeps references to the request and the codes,
// which have to outlive it.
class RowScorer {
public:
    RowScorer(const StructureScoreRequest& r, const CompactCodes& codes)
        : r_(r), codes_(codes), heap_(static_cast<std::size_t>(r.preserve_k)),
          votes_(codes.code.size(), 0) {}

    RowScore score(std::int64_t l) {
        RowScore out;
        const std::int64_t n = r_.layout.rows;
        const std::int64_t o = zero_based_row(r_.keep[l], n);
        if (o < 0) return out;
        // Neighbour rows follow the kept positions whenever there is one per
        // kept row (also when every row is kept, in any order); otherwise
        // they follow the layout's rows.
        const std::int64_t hrow = r_.indices.rows == r_.n_keep ? l : o;
        const std::int64_t k = r_.preserve_k;
        const std::int64_t cols = r_.indices.cols;

        hd_.clear();
        for (std::int64_t c = 0; c < k; ++c) {
            // Invalid entries are dropped, so hd_ may hold fewer than k keys; h below is the
            // number that remain.
            const std::int64_t v = zero_based_row(r_.indices.at(hrow, c), n);
            if (v >= 0) hd_.push_back(Key{squared_distance(r_.layout, o, v), static_cast<std::int32_t>(v)});
        }
        std::sort(hd_.begin(), hd_.end(), RanksBefore<double>());
        const std::size_t h = hd_.size();
        // A difference array replaces one counter per list entry. A layout row whose key comes
        // after q list entries precedes all entries from q on. With h = 3 and q = 1, adding 1 at
        // place 1 and taking 1 off at place 3 gives running sums 0, 1, 1.
        diff_.assign(h + 1, 0);
        heap_.reset(static_cast<std::size_t>(k));
        for (std::int64_t i = 0; i < n; ++i) {
            if (i == o) continue;
            const Key key{squared_distance(r_.layout, o, i), static_cast<std::int32_t>(i)};
            heap_.push(key.distance, key.row);
            // q = number of HD entries whose key is <= this key.
            const std::size_t q = static_cast<std::size_t>(
                std::upper_bound(hd_.begin(), hd_.end(), key, RanksBefore<double>()) - hd_.begin());
            if (q < h) {
                ++diff_[q];
                --diff_[h];
            }
        }
        // A layout with fewer than k other rows cannot fill the heap, and the row then stays
        // uncounted.
        if (heap_.size() < static_cast<std::size_t>(k)) return out;
        nl_.assign(heap_.items().begin(), heap_.items().end());
        std::sort(nl_.begin(), nl_.end(), RanksBefore<double>());

        std::int64_t preserved = 0;
        double trust_excess = 0;
        for (const Key& v : nl_) {
            // A layout neighbour missing from the list is ranked just past its end, which bounds
            // its penalty. With k = 2 and 5 columns that rank is 6 and the excess 4; two missing
            // neighbours sum to 8, the divisor is 2 * 4 = 8, and trustworthiness falls to 0.
            std::int64_t rank = cols + 1;
            for (std::int64_t c = 0; c < cols; ++c) {
                if (zero_based_row(r_.indices.at(hrow, c), n) == v.row) {
                    rank = c + 1;
                    break;
                }
            }
            if (rank <= k) ++preserved;
            trust_excess += static_cast<double>(std::max<std::int64_t>(0, rank - k));
        }
        out.preservation = static_cast<double>(preserved) / static_cast<double>(k);
        out.trustworthiness = clamp01(
            1.0 - trust_excess / (static_cast<double>(k) * static_cast<double>(std::max<std::int64_t>(1, cols - k + 1))));
        double cont_excess = 0;
        std::int64_t running = 0;
        for (std::size_t j = 0; j < h; ++j) {
            // The running sum is the number of layout rows ahead of entry j, so adding 1 gives its
            // rank. With k = 2 and four rows ahead, the rank is 5 and the excess 3.
            running += diff_[j];
            cont_excess += static_cast<double>(std::max<std::int64_t>(0, running + 1 - k));
        }
        out.continuity = clamp01(
            1.0 - cont_excess / (static_cast<double>(k) * static_cast<double>(std::max<std::int64_t>(1, n - k))));
        out.counted = 1;
        out.vote = label_vote(o);
        return out;
    }

private:
    static double clamp01(double v) { return std::min(1.0, std::max(0.0, v)); }

    // Reads the nl_ list that score has just filled, so it must run after that step. A row without
    // a label of its own, or whose neighbours carry no valid code, casts no vote and stays out of
    // the accuracy.
    signed char label_vote(std::int64_t o) {
        if (r_.n_labels != r_.layout.rows || r_.label_count < 1) return -1;
        const std::int32_t own = r_.labels[o];
        if (own == kNaInteger) return -1;
        std::int32_t best = -1, best_votes = 0;
        touched_.clear();
        for (const Key& v : nl_) {
            const std::int32_t code = codes_.of_row[static_cast<std::size_t>(v.row)];
            if (code >= 0 && votes_[static_cast<std::size_t>(code)]++ == 0) touched_.push_back(code);
        }
        for (const std::int32_t code : touched_) {
            const std::int32_t c = votes_[static_cast<std::size_t>(code)];
            if (c > best_votes || (c == best_votes && code < best)) {
                best = code;
                best_votes = c;
            }
            // Clearing just the codes met in this row leaves votes_ all zero for the next one
            // without sweeping every code.
            votes_[static_cast<std::size_t>(code)] = 0;
        }
        if (best < 0) return -1;
        return codes_.code[static_cast<std::size_t>(best)] == own ? 1 : 0;
    }

    const StructureScoreRequest& r_;
    const CompactCodes& codes_;
    BoundedHeap<double> heap_;
    std::vector<Key> hd_, nl_;
    std::vector<std::int64_t> diff_;
    std::vector<std::int32_t> votes_, touched_;
};

}  // namespace

void validate_structure_score(const StructureScoreRequest& r) {
    const std::int64_t n = r.layout.rows;
    if (r.indices.rows != n && r.indices.rows != r.n_keep)
        throw std::invalid_argument("indices row count must match layout row count or keep length");
    if (r.preserve_k < 1 || r.preserve_k > r.indices.cols) throw std::invalid_argument("invalid preserve_k");
    if (r.n_labels != 0 && r.n_labels != n) throw std::invalid_argument("labels length must match layout row count");
}

int structure_score_workers(std::int64_t n_keep) {
    if (n_keep < 128) return 1;
    const int h = hardware_workers();
    return h < 2 ? 1 : std::min(h, 4);
}

StructureScores knn_structure_score(const StructureScoreRequest& r, int workers) {
    validate_structure_score(r);
    const std::int64_t n = r.layout.rows;
    const bool with_labels = r.n_labels == n && r.label_count >= 1;
    // Without usable labels the codes stay empty; label_vote tests the same two conditions and
    // returns before it indexes them.
    const CompactCodes codes = with_labels ? compact_codes(r.labels, n, r.label_count) : CompactCodes{};
    std::vector<RowScore> rows(static_cast<std::size_t>(r.n_keep));
    run_row_blocks(rows.size(), workers, [&](int, std::size_t begin, std::size_t end) {
        RowScorer scorer(r, codes);
        for (std::size_t l = begin; l < end; ++l) rows[l] = scorer.score(static_cast<std::int64_t>(l));
    });
    StructureScores out;
    double pres = 0, trust = 0, cont = 0, right = 0;
    for (const RowScore& s : rows) {
        if (!s.counted) continue;
        pres += s.preservation;
        trust += s.trustworthiness;
        cont += s.continuity;
        ++out.counted;
        if (s.vote >= 0) {
            // Accuracy has its own divisor because a counted row may have no vote.
            ++out.accuracy_count;
            right += s.vote;
        }
    }
    if (out.counted == 0) return out;
    const double N = static_cast<double>(out.counted);
    out.knn_preservation = pres / N;
    out.local_trustworthiness = trust / N;
    out.local_continuity = cont / N;
    out.structure_score = (out.knn_preservation + out.local_trustworthiness + out.local_continuity) / 3.0;
    if (out.accuracy_count > 0) out.embedding_knn_accuracy = right / static_cast<double>(out.accuracy_count);
    return out;
}

}  // namespace vondrel
