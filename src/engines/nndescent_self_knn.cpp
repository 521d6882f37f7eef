#include "engines/nndescent_self_knn.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "engines/candidate_list.h"
#include "engines/float_keys.h"
#include "engines/neighbor_heap.h"
#include "engines/random_draws.h"
#include "engines/visited_stamps.h"
#include "engines/worker_runner.h"

namespace vondrel {

void check_self_knn_shape(std::size_t n, int k) {
    if (n < 2) throw std::invalid_argument("data must have at least two rows");
    if (k < 1 || static_cast<std::size_t>(k) >= n) throw std::invalid_argument("k must be in [1, nrow(data) - 1]");
}

void check_nndescent_metric(int metric_code) {
    if (metric_code != kKeyEuclidean && metric_code != kKeyInnerProduct)
        throw std::invalid_argument("native CPU NN-descent supports euclidean or inner_product metrics");
}

NndescentSettings clamp_nndescent_settings(std::size_t n, int k, int pool_size, int n_iters, int max_candidates,
                                           int n_random_projections, int seed, int metric, int workers) {
    const long long others = static_cast<long long>(n) - 1;
    NndescentSettings s;
    s.k = static_cast<std::size_t>(k);
    s.pool = static_cast<std::size_t>(std::max<long long>(std::min<long long>(pool_size, others), k));
    s.iterations = std::max(n_iters, 0);
    s.max_candidates = static_cast<std::size_t>(
        std::max<long long>(std::min<long long>(max_candidates, others), static_cast<long long>(s.pool)));
    s.projections = std::max(n_random_projections, 1);
    s.seed = seed;
    s.metric = metric;
    s.workers = std::max(workers, 1);
    return s;
}

namespace {

using List = std::vector<CandidateEntry>;

std::size_t window_half_width(std::size_t pool) {
    if (pool >= 64) return 32;
    if (pool < 10) return 4;
    return pool / 2;
}

void nndescent_store_row(const List& list, NndescentPools& pools, std::size_t node, std::size_t pool) {
    const std::size_t base = node * pool;
    for (std::size_t s = 0; s < pool; ++s) {
        if (s < list.size()) {
            pools.indices[base + s] = list[s].row;
            pools.keys[base + s] = list[s].distance;
        } else {
            pools.indices[base + s] = -1;
            pools.keys[base + s] = std::numeric_limits<float>::infinity();
        }
    }
}

// Seeding. Within one projection every node's list takes offers only from its
// own window, so nodes are independent and the work splits over workers with
// the same outcome as one pass in position order. The key of a pair is the
// same in both directions, so each window pair is scored once.
void seed_from_projections(const float* data, std::size_t n, std::size_t d, const NndescentSettings& s,
                           std::vector<List>& lists) {
    const std::size_t pool = s.pool;
    const std::size_t w = window_half_width(pool);
    RandomEngine engine(seed_bits(s.seed));
    PolarNormal normal;
    std::vector<float> direction(d);
    std::vector<Neighbor<float>> order(n);
    std::vector<std::int32_t> sorted_rows(n);
    std::vector<float> pair_keys(n * w);
    for (int p = 0; p < s.projections; ++p) {
        for (std::size_t j = 0; j < d; ++j) direction[j] = normal(engine);
        run_row_blocks(n, s.workers, [&](int, std::size_t begin, std::size_t end) {
            for (std::size_t r = begin; r < end; ++r) {
                const float* x = data + r * d;
                float v = 0.0f;
                for (std::size_t j = 0; j < d; ++j) v += x[j] * direction[j];
                order[r] = Neighbor<float>{v, static_cast<std::int32_t>(r)};
            }
        });
        std::sort(order.begin(), order.end(), RanksBefore<float>());
        for (std::size_t q = 0; q < n; ++q) sorted_rows[q] = order[q].row;
        run_row_blocks(n, s.workers, [&](int, std::size_t begin, std::size_t end) {
            for (std::size_t q = begin; q < end; ++q) {
                const std::size_t count = std::min(w, n - 1 - q);
                row_keys_many(data, d, static_cast<std::size_t>(sorted_rows[q]), sorted_rows.data() + q + 1, count,
                              s.metric, pair_keys.data() + q * w);
            }
        });
        run_row_blocks(n, s.workers, [&](int, std::size_t begin, std::size_t end) {
            for (std::size_t q = begin; q < end; ++q) {
                List& list = lists[static_cast<std::size_t>(sorted_rows[q])];
                const std::size_t first = q > w ? q - w : 0;
                const std::size_t last = std::min(n - 1, q + w);
                for (std::size_t q2 = first; q2 <= last; ++q2) {
                    if (q2 == q) continue;
                    const std::int32_t row = sorted_rows[q2];
                    const float key = q2 < q ? pair_keys[q2 * w + (q - q2 - 1)] : pair_keys[q * w + (q2 - q - 1)];
                    // A full list refuses the key whether or not it holds the
                    // row, so the cheap test goes first.
                    if (list.size() >= pool && !strictly_before(key, row, list.back())) continue;
                    if (list_holds(list, row)) continue;
                    offer_keyed_candidate(list, pool, key, row);
                }
            }
        });
    }
}

// Tops every list up with uniformly drawn rows from a generator of its own,
// then a scan of all rows when 32 * P draws did not fill it.
void fill_at_random(const float* data, std::size_t n, std::size_t d, const NndescentSettings& s,
                    std::vector<List>& lists, NndescentPools& pools) {
    const std::size_t pool = s.pool;
    run_row_blocks(n, s.workers, [&](int, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            List& list = lists[i];
            const std::int32_t node = static_cast<std::int32_t>(i);
            RandomEngine engine(derived_seed(s.seed, i));
            std::size_t draws = 0;
            while (list.size() < pool) {
                if (draws == 32 * pool) {
                    for (std::size_t r = 0; r < n && list.size() < pool; ++r)
                        nndescent_insert_candidate(data, node, static_cast<std::int32_t>(r), d, pool, list, s.metric);
                    break;
                }
                const std::int32_t r = static_cast<std::int32_t>(uniform_below(engine, static_cast<std::uint32_t>(n)));
                nndescent_insert_candidate(data, node, r, d, pool, list, s.metric);
                ++draws;
            }
            nndescent_store_row(list, pools, i, pool);
            List().swap(list);
        }
    });
}

struct ReverseLists {
    std::size_t cap = 0;
    std::vector<std::int32_t> counts;
    std::vector<std::int32_t> items;
};

// Slot-major: every row's first entry is recorded before any second entry.
// by_slot is the snapshot transposed (slot s of row j at s * n + j), so the
// pass reads it in order. Only the first count(b) slots of a list are ever
// read, so the items need no clearing between iterations.
void nndescent_build_reverse_lists(const std::vector<std::int32_t>& by_slot, std::size_t n, std::size_t pool,
                                   ReverseLists& rev) {
    rev.counts.assign(n, 0);
    rev.items.resize(n * rev.cap);
    const std::int32_t cap = static_cast<std::int32_t>(rev.cap);
    std::int32_t* counts = rev.counts.data();
    std::int32_t* items = rev.items.data();
    for (std::size_t s = 0; s < pool; ++s) {
        const std::int32_t* slot = by_slot.data() + s * n;
        for (std::size_t j = 0; j < n; ++j) {
            const std::int32_t b = slot[j];
            if (static_cast<std::uint32_t>(b) >= n || static_cast<std::size_t>(b) == j) continue;
            std::int32_t& count = counts[b];
            if (count >= cap) continue;
            items[static_cast<std::size_t>(b) * rev.cap + static_cast<std::size_t>(count)] = static_cast<std::int32_t>(j);
            ++count;
        }
    }
}

// The snapshot transposed to slot-major order, in blocks of rows that stay
// in cache.
void transpose_snapshot(const std::vector<std::int32_t>& snapshot, std::size_t n, std::size_t pool, int workers,
                        std::vector<std::int32_t>& by_slot) {
    by_slot.resize(n * pool);
    constexpr std::size_t kBlock = 16;
    run_row_blocks((n + kBlock - 1) / kBlock, workers, [&](int, std::size_t begin, std::size_t end) {
        for (std::size_t blk = begin; blk < end; ++blk) {
            const std::size_t j0 = blk * kBlock, j1 = std::min(n, j0 + kBlock);
            for (std::size_t s = 0; s < pool; ++s)
                for (std::size_t j = j0; j < j1; ++j) by_slot[s * n + j] = snapshot[j * pool + s];
        }
    });
}

// Rows are refined in groups of consecutive rows of the processing order.
// The keys a group still needs are scored sorted by candidate, so a candidate
// row shared by several rows of the group is loaded once for all of them.
constexpr std::size_t kJoinGroupRows = 32;

// A key still to score: the candidate row in the high half, its slot in the
// low half, so that sorting the plain integers sorts by candidate.
using PendingKey = std::uint64_t;

inline PendingKey pending_key(std::int32_t candidate, std::size_t slot) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(candidate)) << 32) | static_cast<std::uint32_t>(slot);
}
inline std::int32_t pending_candidate(PendingKey p) { return static_cast<std::int32_t>(p >> 32); }
inline std::size_t pending_slot(PendingKey p) { return static_cast<std::size_t>(p & 0xffffffffu); }

// Orders keys queued in slot order by candidate, then slot: a stable radix
// sort on the candidate byte by byte, as many bytes as rows below n need.
void sort_pending(std::vector<PendingKey>& keys, std::vector<PendingKey>& spare, std::size_t n) {
    spare.resize(keys.size());
    for (unsigned bit = 0; bit < 32 && ((n - 1) >> bit) != 0; bit += 8) {
        std::size_t start[257] = {0};
        for (const PendingKey p : keys) ++start[((p >> (32 + bit)) & 0xffu) + 1];
        for (int b = 0; b < 256; ++b) start[b + 1] += start[b];
        for (const PendingKey p : keys) spare[start[(p >> (32 + bit)) & 0xffu]++] = p;
        keys.swap(spare);
    }
}

struct JoinScratch {
    explicit JoinScratch(std::size_t n)
        : stamps(make_int32_stamps(n)), cached(make_int32_stamps(n)), cached_key(n), lists(kJoinGroupRows) {}
    VisitedStamps<std::int32_t> stamps;
    VisitedStamps<std::int32_t> cached;      // rows of the current row's cached keys
    std::vector<float> cached_key;           // their keys, by row
    std::vector<List> lists;                 // per group row
    std::vector<std::int32_t> candidates;    // the group rows' candidates, concatenated
    std::vector<std::int32_t> owner;         // the row each candidate slot belongs to
    std::vector<std::size_t> begin;          // per group row, plus the end
    std::vector<float> keys;                 // per candidate slot
    std::vector<PendingKey> pending, pending_spare;
    std::vector<std::int32_t> pending_a, pending_b;
    std::vector<float> pending_keys;
};

// The keys each row scored in its previous iteration. A key depends on the
// two rows only, so a candidate scored again reuses its key with the same
// outcome; converged graphs propose mostly the same candidates each
// iteration. Kept only within a memory budget.
constexpr std::size_t kKeyCacheBudgetBytes = std::size_t(512) << 20;

struct KeyCache {
    std::size_t width = 0;  // slots per row; 0 when disabled
    std::vector<std::int32_t> counts;
    std::vector<CandidateEntry> entries;
};

// Looks up the candidates [from, to) of row i in its cached keys, spread
// over the worker's per-row marks; the misses are queued for scoring.
void lookup_cached_keys(std::size_t i, std::size_t from, std::size_t to, JoinScratch& sc, const KeyCache& cache) {
    if (cache.width == 0) {
        for (std::size_t t = from; t < to; ++t) sc.pending.push_back(pending_key(sc.candidates[t], t));
        return;
    }
    const CandidateEntry* old = cache.entries.data() + i * cache.width;
    const std::size_t old_count = static_cast<std::size_t>(cache.counts[i]);
    sc.cached.next_query();
    for (std::size_t t = 0; t < old_count; ++t) {
        const std::size_t r = static_cast<std::size_t>(old[t].row);
        sc.cached.mark(r);
        sc.cached_key[r] = old[t].distance;
    }
    for (std::size_t t = from; t < to; ++t) {
        const std::size_t c = static_cast<std::size_t>(sc.candidates[t]);
        if (sc.cached.seen(c))
            sc.keys[t] = sc.cached_key[c];
        else
            sc.pending.push_back(pending_key(sc.candidates[t], t));
    }
}

// Keeps the keys of row i's candidates [from, to) for the next iteration.
void store_cached_keys(std::size_t i, std::size_t from, std::size_t to, const JoinScratch& sc, KeyCache& cache) {
    if (cache.width == 0) return;
    CandidateEntry* row = cache.entries.data() + i * cache.width;
    const std::size_t count = std::min(to - from, cache.width);
    for (std::size_t t = 0; t < count; ++t) row[t] = CandidateEntry{sc.keys[from + t], sc.candidates[from + t]};
    cache.counts[i] = static_cast<std::int32_t>(count);
}

// A row's refinement reads only the snapshot, the reverse lists and its own
// pool row, so rows may be processed in any order with the same outcome. A
// breadth-first walk of the snapshot graph puts graph neighbours next to each
// other; processing rows in that order lets consecutive rows share candidate
// rows in cache, which matters once the data outgrows the caches.
std::vector<std::int32_t> locality_order(const std::vector<std::int32_t>& snapshot, std::size_t n, std::size_t pool) {
    std::vector<std::int32_t> order;
    order.reserve(n);
    std::vector<char> queued(n, 0);
    for (std::size_t start = 0; start < n; ++start) {
        if (queued[start]) continue;
        queued[start] = 1;
        std::size_t head = order.size();
        order.push_back(static_cast<std::int32_t>(start));
        while (head < order.size()) {
            const std::size_t r = static_cast<std::size_t>(order[head++]);
            for (std::size_t slot = 0; slot < pool; ++slot) {
                const std::int32_t c = snapshot[r * pool + slot];
                if (c < 0 || static_cast<std::size_t>(c) >= n || queued[static_cast<std::size_t>(c)]) continue;
                queued[static_cast<std::size_t>(c)] = 1;
                order.push_back(c);
            }
        }
    }
    return order;
}

// Appends to out[e...] the rows of src[0, count) that are in [0, n) and new
// for the current row, stopping once `limit` rows are taken; returns the new
// count. The owner row is stamped, so it is never taken. Every offered row is
// written and only a new one advances the count: no branch on the stamp.
// Kept out of line so that its loop keeps its state in registers.
__attribute__((noinline)) std::size_t take_new_rows(const std::int32_t* src, std::size_t count, std::size_t n,
                                                    VisitedStamps<std::int32_t>& stamps, std::int32_t* out,
                                                    std::size_t e, std::size_t limit) {
    std::int32_t* marks = stamps.raw();
    const std::int32_t stamp = stamps.counter();
    for (std::size_t m = 0; m < count && e < limit; ++m) {
        const std::int32_t c = src[m];
        if (static_cast<std::uint32_t>(c) >= n) continue;
        out[e] = c;
        const bool fresh = marks[c] != stamp;
        marks[c] = stamp;
        e += fresh;
    }
    return e;
}

// One refinement iteration for the rows at positions [first, last) of the
// processing order. A row's candidates are collected first and scored later;
// the collection does not depend on the list, and a collected row is never
// listed already (listed rows are stamped), so the offers are those of a
// row-by-row pass.
void nndescent_join_group(const float* data, std::size_t n, std::size_t d, const NndescentSettings& s,
                          const std::vector<std::int32_t>& snapshot, const ReverseLists& rev, NndescentPools& pools,
                          JoinScratch& sc, KeyCache& cache, const std::int32_t* rows, std::size_t count) {
    const std::size_t pool = s.pool;
    const std::size_t limit = s.max_candidates;
    VisitedStamps<std::int32_t>& stamps = sc.stamps;
    sc.candidates.clear();
    sc.owner.clear();
    sc.begin.clear();
    sc.pending.clear();
    for (std::size_t g = 0; g < count; ++g) {
        const std::size_t i = static_cast<std::size_t>(rows[g]);
        List& list = sc.lists[g];
        stamps.next_query();
        stamps.mark(i);
        list.clear();
        const std::size_t base = i * pool;
        for (std::size_t slot = 0; slot < pool; ++slot) {
            const std::int32_t r = snapshot[base + slot];
            if (r < 0) continue;
            list.push_back(CandidateEntry{pools.keys[base + slot], r});
            stamps.mark(static_cast<std::size_t>(r));
        }
        std::sort(list.begin(), list.end(), RanksBefore<float>());

        const std::size_t from = sc.candidates.size();
        sc.begin.push_back(from);
        sc.candidates.resize(from + limit);
        std::int32_t* out = sc.candidates.data() + from;
        std::size_t e = 0;
        // The snapshot rows of the next neighbours are requested ahead.
        const auto prefetch_row = [&](std::int32_t w) {
            if (static_cast<std::uint32_t>(w) >= n) return;
            const char* p = reinterpret_cast<const char*>(snapshot.data() + static_cast<std::size_t>(w) * pool);
            for (std::size_t b = 0; b < pool * sizeof(std::int32_t); b += 64) __builtin_prefetch(p + b);
        };
        constexpr std::size_t kAhead = 2;
        for (std::size_t l = 0; l < kAhead && l < pool; ++l) prefetch_row(snapshot[base + l]);
        for (std::size_t l = 0; l < pool && e < limit; ++l) {
            if (l + kAhead < pool) prefetch_row(snapshot[base + l + kAhead]);
            const std::int32_t w = snapshot[base + l];
            if (static_cast<std::uint32_t>(w) >= n) continue;
            e = take_new_rows(snapshot.data() + static_cast<std::size_t>(w) * pool, pool, n, stamps, out, e, limit);
        }
        const std::size_t rcount = static_cast<std::size_t>(rev.counts[i]);
        for (std::size_t t = 0; t < rcount && e < limit; ++t) {
            const std::int32_t* r = rev.items.data() + i * rev.cap + t;
            if (t + 1 < rcount) prefetch_row(r[1]);
            e = take_new_rows(r, 1, n, stamps, out, e, limit);
            if (e < limit)
                e = take_new_rows(snapshot.data() + static_cast<std::size_t>(*r) * pool, pool, n, stamps, out, e, limit);
        }
        sc.candidates.resize(from + e);
        sc.owner.resize(sc.candidates.size(), static_cast<std::int32_t>(i));
        sc.keys.resize(sc.candidates.size());
        lookup_cached_keys(i, from, sc.candidates.size(), sc, cache);
    }
    sc.begin.push_back(sc.candidates.size());

    sort_pending(sc.pending, sc.pending_spare, n);
    sc.pending_a.resize(sc.pending.size());
    sc.pending_b.resize(sc.pending.size());
    sc.pending_keys.resize(sc.pending.size());
    for (std::size_t t = 0; t < sc.pending.size(); ++t) {
        sc.pending_a[t] = sc.owner[pending_slot(sc.pending[t])];
        sc.pending_b[t] = pending_candidate(sc.pending[t]);
    }
    pair_keys_many(data, d, sc.pending_a.data(), sc.pending_b.data(), sc.pending.size(), s.metric,
                   sc.pending_keys.data());
    for (std::size_t t = 0; t < sc.pending.size(); ++t) sc.keys[pending_slot(sc.pending[t])] = sc.pending_keys[t];

    for (std::size_t g = 0; g < count; ++g) {
        const std::size_t i = static_cast<std::size_t>(rows[g]);
        List& list = sc.lists[g];
        for (std::size_t t = sc.begin[g]; t < sc.begin[g + 1]; ++t)
            offer_keyed_candidate(list, pool, sc.keys[t], sc.candidates[t]);
        store_cached_keys(i, sc.begin[g], sc.begin[g + 1], sc, cache);
        nndescent_store_row(list, pools, i, pool);
    }
}

void nndescent_join_rows(const float* data, std::size_t n, std::size_t d, const NndescentSettings& s,
                         const std::vector<std::int32_t>& snapshot, const ReverseLists& rev, NndescentPools& pools,
                         JoinScratch& scratch, KeyCache& cache, const std::vector<std::int32_t>& order,
                         std::size_t first, std::size_t last) {
    for (std::size_t pos = first; pos < last; pos += kJoinGroupRows) {
        const std::size_t count = std::min(kJoinGroupRows, last - pos);
        nndescent_join_group(data, n, d, s, snapshot, rev, pools, scratch, cache, order.data() + pos, count);
    }
}

}  // namespace

NndescentPools nndescent_build(const float* data, std::size_t n, std::size_t d, const NndescentSettings& s) {
    NndescentPools pools;
    pools.rows = n;
    pools.pool = s.pool;
    pools.indices.assign(n * s.pool, -1);
    pools.keys.assign(n * s.pool, std::numeric_limits<float>::infinity());
    {
        std::vector<List> lists(n);
        for (List& l : lists) l.reserve(s.pool);
        seed_from_projections(data, n, d, s, lists);
        fill_at_random(data, n, d, s, lists, pools);
    }
    if (s.iterations == 0) return pools;

    ReverseLists rev;
    rev.cap = std::max(s.pool, std::min(s.max_candidates, 2 * s.pool));
    std::vector<JoinScratch> scratch;
    scratch.reserve(static_cast<std::size_t>(s.workers));
    for (int w = 0; w < s.workers; ++w) {
        scratch.emplace_back(n);
        JoinScratch& sc = scratch.back();
        for (List& l : sc.lists) l.reserve(s.pool);
        // at most M candidates per row, and never more than the rows reachable
        const std::size_t reachable = s.pool * s.pool + rev.cap * (s.pool + 1);
        const std::size_t slots = kJoinGroupRows * std::min(s.max_candidates, reachable);
        sc.candidates.reserve(slots);
        sc.owner.reserve(slots);
        sc.keys.reserve(slots);
        sc.pending.reserve(slots);
        sc.pending_spare.reserve(slots);
        sc.pending_a.reserve(slots);
        sc.pending_b.reserve(slots);
        sc.pending_keys.reserve(slots);
    }
    KeyCache cache;
    if (s.iterations > 1 && n * s.max_candidates * sizeof(CandidateEntry) <= kKeyCacheBudgetBytes) {
        cache.width = s.max_candidates;
        cache.counts.assign(n, 0);
        cache.entries.resize(n * s.max_candidates);
    }
    std::vector<std::int32_t> snapshot, by_slot;
    for (int it = 0; it < s.iterations; ++it) {
        snapshot = pools.indices;
        transpose_snapshot(snapshot, n, s.pool, s.workers, by_slot);
        // The reverse lists and the visit order depend on the snapshot only:
        // two workers build them side by side.
        std::vector<std::int32_t> order;
        run_row_blocks(2, std::min(s.workers, 2), [&](int, std::size_t begin, std::size_t end) {
            for (std::size_t task = begin; task < end; ++task) {
                if (task == 0)
                    nndescent_build_reverse_lists(by_slot, n, s.pool, rev);
                else
                    order = locality_order(snapshot, n, s.pool);
            }
        });
        run_row_blocks(n, s.workers, [&](int worker, std::size_t begin, std::size_t end) {
            nndescent_join_rows(data, n, d, s, snapshot, rev, pools, scratch[static_cast<std::size_t>(worker)], cache, order,
                                begin, end);
        });
    }
    return pools;
}

void nndescent_write_result(const NndescentPools& pools, std::size_t k, int metric, std::int32_t* indices,
                            double* distances) {
    const std::size_t n = pools.rows, pool = pools.pool;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t base = i * pool;
        const double first = static_cast<double>(pools.keys[base]);
        for (std::size_t c = 0; c < k; ++c) {
            const std::size_t out = i + c * n;
            indices[out] = pools.indices[base + c] + 1;
            const double key = static_cast<double>(pools.keys[base + c]);
            double value;
            if (metric == kKeyInnerProduct) {
                value = key - first;
            } else {
                value = key < 0.0 ? key : std::sqrt(key);
            }
            distances[out] = value < 0.0 ? 0.0 : value;
        }
    }
}

}  // namespace vondrel
