/*
 * Turns each row's seed list into exactly D distinct neighbours. The settings are clamped first,
 * which relies on the shape check having passed, since n - 1 would wrap for n = 0. Each row then
 * goes through the same steps: collect its valid distinct seeds, keep the protected ones, test the
 * others against those already kept if the budget allows, and fill the free places. Rows share
 * only scratch vectors and the two counters.
 */
#include "engines/graph_prune.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vondrel {

void check_prune_shape(std::size_t seed_rows, std::size_t data_rows, std::size_t seed_columns) {
    if (seed_rows < 2 || seed_rows != data_rows)
        throw std::invalid_argument("data and seed_indices must have the same row count >= 2");
    if (seed_columns < 1) throw std::invalid_argument("seed_indices must have at least one column");
}

PruneSettings clamp_prune_settings(std::size_t n, std::size_t seed_columns, std::size_t d, int max_degree, double alpha,
                                   int protected_top, double exact_budget, bool use_vamana, int metric) {
    PruneSettings s;
    // A row has just n - 1 possible neighbours, so n = 5 with 10 seed columns gives top = 4 and a
    // max_degree of 8 becomes 4.
    const std::size_t top = std::min(n - 1, seed_columns);
    s.degree = max_degree < 1 ? 1 : std::min(static_cast<std::size_t>(max_degree), top);
    s.protected_top = protected_top < 0 ? 0 : std::min(static_cast<std::size_t>(protected_top), s.degree);
    if (!std::isfinite(alpha) || alpha < 1.0) alpha = 1.2;
    s.alpha = static_cast<float>(alpha);
    if (!std::isfinite(exact_budget) || exact_budget <= 0.0) exact_budget = 200000000.0;
    // Computed in double so a large product can't overflow an integer. With n = 10000, D = 30 and
    // d = 20 the work is 180000000, within the default budget; D = 32 gives 204800000 and the test
    // is skipped.
    const double work = static_cast<double>(n) * static_cast<double>(s.degree) * static_cast<double>(s.degree) *
                        static_cast<double>(d);
    s.exact = exact_budget >= work;
    s.vamana = use_vamana;
    s.metric = metric;
    return s;
}

namespace {
// Kept rows whose keys to a seed are scored together: two AVX-512 groups.
constexpr std::size_t kPruneBatch = 32;
}  // namespace

PruneCounts graph_prune(const float* data, std::size_t n, std::size_t d, const std::int32_t* seeds, std::size_t L,
                        const PruneSettings& s, std::int32_t* out) {
    PruneCounts counts;
    const std::size_t D = s.degree;
    // marks[x] holds the last row that took x as a seed. Rows count from 1, so the initial 0
    // matches none of them and the vector needs no clearing between rows.
    std::vector<std::int32_t> marks(n + 1, 0);
    std::vector<std::int32_t> row_seeds, kept;
    row_seeds.reserve(L);
    kept.reserve(D);
    std::vector<std::int32_t> kept_rows(kPruneBatch), seed_rows(kPruneBatch);
    std::vector<float> kept_keys(kPruneBatch);
    const auto in_kept = [&](std::int32_t x) { return std::find(kept.begin(), kept.end(), x) != kept.end(); };
    for (std::size_t r = 1; r <= n; ++r) {
        const std::int32_t self = static_cast<std::int32_t>(r);
        row_seeds.clear();
        for (std::size_t c = 0; c < L; ++c) {
            const std::int32_t x = seeds[(r - 1) + c * n];
            if (x < 1 || static_cast<std::size_t>(x) > n || x == self || marks[static_cast<std::size_t>(x)] == self) continue;
            marks[static_cast<std::size_t>(x)] = self;
            row_seeds.push_back(x);
        }
        if (row_seeds.empty()) {
            ++counts.fallback_rows;
            for (std::int32_t x = 1; static_cast<std::size_t>(x) <= n && row_seeds.size() < D; ++x)
                if (x != self) row_seeds.push_back(x);
        }
        // Protected seeds skip the test themselves but still occlude later seeds.
        kept.assign(row_seeds.begin(), row_seeds.begin() + static_cast<std::ptrdiff_t>(std::min(s.protected_top, row_seeds.size())));
        if (s.exact) {
            const std::size_t i = r - 1;
            for (std::int32_t seed : row_seeds) {
                if (kept.size() >= D) break;
                if (in_kept(seed)) continue;
                const std::size_t b = static_cast<std::size_t>(seed) - 1;
                const float ds = prune_distance(data, i, b, d, s.metric);
                // The keys to the kept rows are scored a batch at a time, so
                // an early occluder wastes at most one batch.
                bool occluded = false;
                for (std::size_t t0 = 0; t0 < kept.size() && !occluded; t0 += kPruneBatch) {
                    const std::size_t count = std::min(kPruneBatch, kept.size() - t0);
                    for (std::size_t u = 0; u < count; ++u) {
                        kept_rows[u] = kept[t0 + u] - 1;
                        seed_rows[u] = static_cast<std::int32_t>(b);
                    }
                    pair_keys_many(data, d, kept_rows.data(), seed_rows.data(), count, s.metric, kept_keys.data());
                    // With ds = 5, alpha = 1.2 and a kept key of 4.5, Vamana keeps the seed (5 <
                    // 5.4) while the other rule drops it (5 > 4.5). On a tie the other rule keeps
                    // the seed.
                    for (std::size_t u = 0; u < count && !occluded; ++u)
                        occluded = s.vamana ? (ds >= s.alpha * kept_keys[u]) : (ds > kept_keys[u]);
                }
                if (!occluded) kept.push_back(seed);
            }
            if (kept.size() < row_seeds.size()) ++counts.pruned_rows;
        }
        // Occluded seeds return here, behind the kept ones; without the test this simply takes the
        // first D seeds.
        for (std::int32_t seed : row_seeds) {
            if (kept.size() >= D) break;
            if (!in_kept(seed)) kept.push_back(seed);
        }
        // Reaches D because D is at most n - 1; the copy below reads D entries of kept.
        for (std::int32_t x = 1; static_cast<std::size_t>(x) <= n && kept.size() < D; ++x)
            if (x != self && !in_kept(x)) kept.push_back(x);
        for (std::size_t c = 0; c < D; ++c) out[(r - 1) + c * n] = kept[c];
    }
    return counts;
}

}  // namespace vondrel
