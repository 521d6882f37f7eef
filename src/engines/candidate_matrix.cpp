/*
 * Builds, for each row of a neighbour matrix, the distinct rows worth trying as new neighbours:
 * its own entries, the neighbours of some of those entries, and optionally the rows that list it
 * together with their neighbours. build_candidate_matrix picks the rows to process, walks each one
 * to count candidates, sizes the output, then walks again to fill it. CandidateWalker supplies the
 * same order in both passes and removes duplicates with marks that must be cleared in between. Row
 * numbers are 1-based throughout, and 0 stands for an empty cell.
 */
#include "engines/candidate_matrix.h"

#include <algorithm>
#include <stdexcept>

namespace vondrel {

void check_candidate_matrix_shape(std::size_t n, std::size_t K, bool has_flags, std::size_t flag_rows,
                                  std::size_t flag_cols) {
    if (n < 1 || K < 1) throw std::invalid_argument("indices must be a non-empty matrix");
    if (has_flags && (flag_rows != n || flag_cols != K))
        throw std::invalid_argument("flags must have the same dimensions as indices");
}

// The result stays between 1 and K: with K = 10, a value of -3 gives 1 and 15 gives 10.
std::size_t clamp_candidate_count(int value, std::size_t K) {
    if (value < 1) return 1;
    return std::min(static_cast<std::size_t>(value), K);
}

// Each row b owns cap consecutive slots in items, and counts tells how many are filled. Rows are
// scanned in ascending order, so when more than cap rows list b, the lowest-numbered ones are
// kept: with cap = 2 and b listed by rows 3, 5 and 9, slots hold 3 and 5.
void build_reverse_candidate_lists(const std::int32_t* indices, std::size_t n, std::size_t K, std::size_t cap,
                                   std::vector<std::int32_t>& counts, std::vector<std::int32_t>& items) {
    counts.assign(n, 0);
    items.assign(n * cap, 0);
    if (cap == 0) return;
    for (std::size_t j = 1; j <= n; ++j) {
        for (std::size_t c = 0; c < K; ++c) {
            const std::int32_t b = indices[(j - 1) + c * n];
            if (b < 1 || static_cast<std::size_t>(b) > n || static_cast<std::size_t>(b) == j) continue;
            std::int32_t& count = counts[static_cast<std::size_t>(b) - 1];
            if (static_cast<std::size_t>(count) >= cap) continue;
            items[(static_cast<std::size_t>(b) - 1) * cap + static_cast<std::size_t>(count)] = static_cast<std::int32_t>(j);
            ++count;
        }
    }
}

namespace {

class CandidateWalker {
public:
    // Marks are indexed by 1-based row number, hence the extra element. Zero can mean unmarked
    // because no row has that number.
    explicit CandidateWalker(const CandidateMatrixRequest& req) : req_(req), marks_(req.n + 1, 0) {
        if (req.use_reverse) build_reverse_candidate_lists(req.indices, req.n, req.K, req.sources, rev_counts_, rev_items_);
        order_.reserve(req.K);
    }

    bool active(std::size_t r) const {
        if (!req_.flags) return true;
        for (std::size_t c = 0; c < req_.K; ++c)
            if (flag(r, c)) return true;
        return false;
    }

    // Marks store the row being walked. Without a reset, a second walk of the same row would find
    // all its candidates already taken and emit nothing.
    void clear_marks() { std::fill(marks_.begin(), marks_.end(), 0); }

    // Runs the candidate order of 1-based row r, calling emit for each row taken.
    template <typename Emit>
    void walk(std::size_t r, bool expanded, Emit emit) {
        const auto take = [&](std::int32_t x) {
            if (x < 1 || static_cast<std::size_t>(x) > req_.n || static_cast<std::size_t>(x) == r) return;
            if (marks_[static_cast<std::size_t>(x)] == static_cast<std::int32_t>(r)) return;
            // Stamping with r instead of a plain flag means marks left by one row do not hide
            // candidates from the next, so nothing is cleared between rows of one pass.
            marks_[static_cast<std::size_t>(x)] = static_cast<std::int32_t>(r);
            emit(x);
        };
        for (std::size_t c = 0; c < req_.K; ++c) take(entry(r, c));
        if (!expanded) return;
        for (std::size_t c : source_columns(r)) {
            const std::int32_t b = entry(r, c);
            if (b < 1 || static_cast<std::size_t>(b) > req_.n) continue;
            for (std::size_t t = 0; t < req_.neighbors; ++t) take(entry(static_cast<std::size_t>(b), t));
        }
        if (!req_.use_reverse) return;
        const std::size_t count = static_cast<std::size_t>(rev_counts_[r - 1]);
        for (std::size_t t = 0; t < count; ++t) {
            const std::int32_t j = rev_items_[(r - 1) * req_.sources + t];
            take(j);
            for (std::size_t u = 0; u < req_.neighbors; ++u) take(entry(static_cast<std::size_t>(j), u));
        }
    }

private:
    std::int32_t entry(std::size_t r, std::size_t c) const { return req_.indices[(r - 1) + c * req_.n]; }
    bool flag(std::size_t r, std::size_t c) const { return req_.flags[(r - 1) + c * req_.n] == 1; }

    // Columns 1..S, or with flagged columns first when the flags choose them.
    const std::vector<std::size_t>& source_columns(std::size_t r) {
        order_.clear();
        // With K = 4, flags on columns 1 and 3 and two sources, the order is 1, 3, 0, 2 and the
        // cut leaves 1 and 3. The cut expects sources to be no larger than K, since a longer
        // resize would append column 0 again.
        if (req_.active_only || req_.subset) {
            for (std::size_t c = 0; c < req_.K; ++c)
                if (flag(r, c)) order_.push_back(c);
            for (std::size_t c = 0; c < req_.K; ++c)
                if (!flag(r, c)) order_.push_back(c);
            order_.resize(req_.sources);
        } else {
            for (std::size_t c = 0; c < req_.sources; ++c) order_.push_back(c);
        }
        return order_;
    }

    const CandidateMatrixRequest& req_;
    std::vector<std::int32_t> marks_;
    std::vector<std::int32_t> rev_counts_, rev_items_;
    std::vector<std::size_t> order_;
};

}  // namespace

CandidateMatrix build_candidate_matrix(const CandidateMatrixRequest& req) {
    CandidateWalker walker(req);
    CandidateMatrix out;
    std::vector<std::size_t> processed;
    std::vector<char> expanded;
    processed.reserve(req.subset ? 0 : req.n);
    for (std::size_t r = 1; r <= req.n; ++r) {
        const bool is_active = walker.active(r);
        if (is_active) ++out.active_rows;
        if (req.subset && !is_active) continue;
        processed.push_back(r);
        // In a full matrix restricted to active rows, an inactive row is still output but keeps
        // just its own entries; a subset contains active rows alone, so all of them are expanded.
        expanded.push_back(req.subset || !req.flags || !req.active_only || is_active ? 1 : 0);
    }
    out.rows = processed.size();

    std::size_t widest = 0, total = 0;
    for (std::size_t t = 0; t < processed.size(); ++t) {
        std::size_t count = 0;
        walker.walk(processed[t], expanded[t] != 0, [&](std::int32_t) { ++count; });
        widest = std::max(widest, count);
        total += count;
    }
    // The width never drops below K, and shorter rows keep the zeros assigned here in their
    // remaining cells.
    out.width = std::max(req.K, widest);
    out.mean_unique = out.rows == 0 ? 0.0 : static_cast<double>(total) / static_cast<double>(out.rows);
    out.values.assign(out.rows * out.width, 0);
    walker.clear_marks();
    for (std::size_t t = 0; t < processed.size(); ++t) {
        std::size_t col = 0;
        walker.walk(processed[t], expanded[t] != 0, [&](std::int32_t x) { out.values[t + (col++) * out.rows] = x; });
    }
    if (req.subset) {
        // A subset skips rows, so output row t needs this map back to its input row; otherwise
        // output row t is simply input row t + 1.
        out.query_rows.reserve(processed.size());
        for (std::size_t r : processed) out.query_rows.push_back(static_cast<std::int32_t>(r));
    }
    return out;
}

}  // namespace vondrel
