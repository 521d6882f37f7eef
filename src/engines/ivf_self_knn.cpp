/*
 * Groups the rows around randomly drawn centroid rows, then scores each row against the groups
 * whose centroids lie nearest to it. Settings come from clamp_ivf_settings, and the search relies
 * on its bounds without testing them again. ivf_self_knn draws the centroids, assigns the rows in
 * parallel, packs the groups into one flat array with a counting sort, and searches in parallel.
 * Workers only read the centroids and lists, while each has its own scratch and writes to separate
 * output rows, so they need no locks.
 */
#include "engines/ivf_self_knn.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numeric>
#include <vector>

#include "engines/candidate_list.h"
#include "engines/float_keys.h"
#include "engines/neighbor_heap.h"
#include "engines/random_draws.h"
#include "engines/visited_stamps.h"
#include "engines/worker_runner.h"

namespace vondrel {

// Forces the counts into usable ranges instead of refusing them: n = 100, nlist = 500 and nprobe =
// 0 give 100 lists and 1 probe, and nlist = 0 gives a single list, which makes the search
// exhaustive.
IvfSettings clamp_ivf_settings(std::size_t n, int k, int nlist, int nprobe, int seed, int workers) {
    IvfSettings s;
    s.k = static_cast<std::size_t>(k);
    // Compared as signed 64-bit values so that a negative nlist stays negative and takes the
    // single-list branch, rather than wrapping to a huge count.
    const long long lists = std::min<long long>(nlist, static_cast<long long>(n));
    if (lists <= 1) {
        s.lists = 1;
        s.probes = 1;
    } else {
        s.lists = static_cast<std::size_t>(lists);
        // Bounded by the lists applied, not by the nlist requested, so the probe heap never asks
        // for more lists than exist.
        const long long probes = std::min<long long>(nprobe, lists);
        s.probes = probes <= 1 ? 1 : static_cast<std::size_t>(probes);
    }
    s.seed = seed;
    s.workers = std::max(workers, 1);
    return s;
}

namespace {

// List l occupies members from offsets[l] up to but not including offsets[l + 1]. Lists of 2, 0
// and 3 rows have offsets 0, 2, 2, 5, so an empty list needs no special case.
struct InvertedLists {
    std::vector<std::size_t> offsets;   // lists + 1
    std::vector<std::int32_t> members;  // rows grouped by list, ascending within a list
};

// Writes only assignment[first..last), so blocks can run at once. The keys buffer belongs to the
// calling worker and must hold one entry per centroid.
void ivf_assign_rows(const float* data, std::size_t d, const std::vector<std::int32_t>& centroids,
                     std::vector<std::int32_t>& assignment, std::vector<float>& keys, std::size_t first,
                     std::size_t last) {
    const std::size_t lists = centroids.size();
    for (std::size_t r = first; r < last; ++r) {
        row_keys_many(data, d, r, centroids.data(), lists, kKeyEuclidean, keys.data());
        std::int32_t best = 0;
        float best_key = keys[0];
        for (std::size_t l = 1; l < lists; ++l) {
            const float key = keys[l];
            // The strict comparison gives a tie to the lower list number, which is also the lower
            // centroid row because the centroids are sorted.
            if (key < best_key) {
                best_key = key;
                best = static_cast<std::int32_t>(l);
            }
        }
        assignment[r] = best;
    }
}

// Working memory for one worker, reused from row to row so that the large stamp array is allocated
// once and not for every query.
struct SearchScratch {
    explicit SearchScratch(std::size_t n, std::size_t k, std::size_t probes, std::size_t lists)
        : stamps(make_int32_stamps(n)), probe_heap(probes), centroid_keys(lists) {
        list.reserve(k);
    }
    VisitedStamps<std::int32_t> stamps;
    BoundedHeap<float> probe_heap;
    std::vector<CandidateEntry> list;
    std::vector<std::int32_t> batch;
    std::vector<float> keys;
    std::vector<float> centroid_keys;
};

// Here first and last are positions in inv.members, not row numbers. Results still go to the
// output row of the member found at each position.
void ivf_search_rows(const float* data, std::size_t n, std::size_t d, const IvfSettings& s,
                     const std::vector<std::int32_t>& centroids, const InvertedLists& inv, SearchScratch& sc,
                     std::int32_t* indices, double* distances, std::size_t first, std::size_t last) {
    const std::size_t k = s.k;
    std::vector<CandidateEntry>& list = sc.list;
    for (std::size_t pos = first; pos < last; ++pos) {
        const std::size_t i = static_cast<std::size_t>(inv.members[pos]);
        const std::int32_t node = static_cast<std::int32_t>(i);
        sc.stamps.next_query();
        // Marking the row before any list is read keeps it out of its own neighbours, both in the
        // probed lists and in the scan below.
        sc.stamps.mark(i);
        list.clear();

        sc.probe_heap.reset(s.probes);
        row_keys_many(data, d, i, centroids.data(), centroids.size(), kKeyEuclidean, sc.centroid_keys.data());
        // The heap's row field carries a list number here, so equally distant centroids are ranked
        // by list number.
        for (std::size_t l = 0; l < centroids.size(); ++l)
            sc.probe_heap.push(sc.centroid_keys[l], static_cast<std::int32_t>(l));
        const std::vector<Neighbor<float>> probes = sc.probe_heap.take_sorted();

        for (const Neighbor<float>& probe : probes) {
            const std::size_t l = static_cast<std::size_t>(probe.row);
            sc.batch.clear();
            for (std::size_t t = inv.offsets[l]; t < inv.offsets[l + 1]; ++t) {
                const std::int32_t r = inv.members[t];
                // A row belongs to exactly one list, so during probing this skips only the query
                // itself. The marks it leaves tell the later scan which rows have already been
                // scored.
                if (sc.stamps.visit(static_cast<std::size_t>(r))) sc.batch.push_back(r);
            }
            sc.keys.resize(sc.batch.size());
            row_keys_many(data, d, i, sc.batch.data(), sc.batch.size(), kKeyEuclidean, sc.keys.data());
            for (std::size_t t = 0; t < sc.batch.size(); ++t) offer_keyed_candidate(list, k, sc.keys[t], sc.batch[t]);
        }

        if (list.size() < k) {
            // The scan does not settle for the first k rows it meets. With i = 100 and k = 10 the
            // limit is row 260, so the earliest it can stop is at row 261, and then only if the
            // list is full and its last distance is finite.
            const std::size_t stop_after = i + 16 * k;
            for (std::size_t r = 0; r < n; ++r) {
                if (!sc.stamps.visit(r)) continue;
                offer_keyed_candidate(list, k, row_key(data, d, i, r, kKeyEuclidean), static_cast<std::int32_t>(r));
                if (list.size() >= k && std::fabs(list.back().distance) <= FLT_MAX && r > stop_after) break;
            }
        }
        // The scan above cannot stop while the list is short, so this loop does work only after
        // every row has been offered. It ignores the stamps and ends once k entries are held.
        for (std::size_t r = 0; r < n && list.size() < k; ++r)
            nndescent_insert_candidate(data, node, static_cast<std::int32_t>(r), d, k, list, kKeyEuclidean);

        for (std::size_t c = 0; c < list.size() && c < k; ++c) {
            const std::size_t out = i + c * n;
            indices[out] = list[c].row + 1;
            // Keys are squared distances, so a key of 9 becomes 3. A key below zero is taken as 0,
            // since its square root would be NaN.
            const double key = static_cast<double>(list[c].distance);
            distances[out] = key < 0.0 ? 0.0 : std::sqrt(key);
        }
    }
}

}  // namespace

void ivf_self_knn(const float* data, std::size_t n, std::size_t d, const IvfSettings& s, std::int32_t* indices,
                  double* distances) {
    std::vector<std::int32_t> perm(n);
    std::iota(perm.begin(), perm.end(), 0);
    RandomEngine engine(seed_bits(s.seed));
    // The draw happens before any worker starts, so it does not depend on the worker count. Taking
    // the front of a permutation also means no row is drawn as a centroid twice.
    shuffle_positions(perm, engine);
    std::vector<std::int32_t> centroids(perm.begin(), perm.begin() + static_cast<std::ptrdiff_t>(s.lists));
    std::sort(centroids.begin(), centroids.end());
    // Swapping with an empty vector releases the memory at once, where clear() would keep the
    // capacity.
    std::vector<std::int32_t>().swap(perm);

    std::vector<std::int32_t> assignment(n, 0);
    std::vector<std::vector<float>> assign_keys(static_cast<std::size_t>(s.workers), std::vector<float>(s.lists));
    run_row_blocks(n, s.workers, [&](int worker, std::size_t begin, std::size_t end) {
        ivf_assign_rows(data, d, centroids, assignment, assign_keys[static_cast<std::size_t>(worker)], begin, end);
    });

    // Sized by the lists in use, filled in row order so each list ascends.
    InvertedLists inv;
    inv.offsets.assign(s.lists + 1, 0);
    // Counts are stored one place up so that the running sum turns them into start offsets.
    // Assignments 0, 2, 0 with three lists give 0, 2, 0, 1 and then 0, 2, 2, 3.
    for (std::size_t r = 0; r < n; ++r) ++inv.offsets[static_cast<std::size_t>(assignment[r]) + 1];
    for (std::size_t l = 0; l < s.lists; ++l) inv.offsets[l + 1] += inv.offsets[l];
    inv.members.resize(n);
    {
        // A separate write position per list leaves the offsets intact for the search.
        std::vector<std::size_t> next(inv.offsets.begin(), inv.offsets.end() - 1);
        for (std::size_t r = 0; r < n; ++r) inv.members[next[static_cast<std::size_t>(assignment[r])]++] = static_cast<std::int32_t>(r);
    }

    // Rows are searched list by list: rows of one list probe much the same
    // lists, so their candidates stay in cache. Each row's search reads only
    // shared state and writes only its own output row, so the order does not
    // change the result.
    std::vector<SearchScratch> scratch;
    scratch.reserve(static_cast<std::size_t>(s.workers));
    for (int w = 0; w < s.workers; ++w) scratch.emplace_back(n, s.k, s.probes, s.lists);
    run_row_blocks(n, s.workers, [&](int worker, std::size_t begin, std::size_t end) {
        ivf_search_rows(data, n, d, s, centroids, inv, scratch[static_cast<std::size_t>(worker)], indices, distances,
                        begin, end);
    });
}

}  // namespace vondrel
