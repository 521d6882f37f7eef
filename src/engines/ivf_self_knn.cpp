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

IvfSettings clamp_ivf_settings(std::size_t n, int k, int nlist, int nprobe, int seed, int workers) {
    IvfSettings s;
    s.k = static_cast<std::size_t>(k);
    const long long lists = std::min<long long>(nlist, static_cast<long long>(n));
    if (lists <= 1) {
        s.lists = 1;
        s.probes = 1;
    } else {
        s.lists = static_cast<std::size_t>(lists);
        const long long probes = std::min<long long>(nprobe, lists);
        s.probes = probes <= 1 ? 1 : static_cast<std::size_t>(probes);
    }
    s.seed = seed;
    s.workers = std::max(workers, 1);
    return s;
}

namespace {

struct InvertedLists {
    std::vector<std::size_t> offsets;   // lists + 1
    std::vector<std::int32_t> members;  // rows grouped by list, ascending within a list
};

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
            if (key < best_key) {
                best_key = key;
                best = static_cast<std::int32_t>(l);
            }
        }
        assignment[r] = best;
    }
}

// Rows are searched in groups of consecutive rows of one inverted list. Rows
// of a group probe much the same lists, so each probed row is loaded once per
// group and scored against every group row that probes its list (a key is
// the same in both directions). The offers then follow each row's own probe
// order, exactly as a row-by-row search would make them.
constexpr std::size_t kIvfGroupRows = 128;
constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);

struct SearchScratch {
    SearchScratch(std::size_t n, std::size_t k, std::size_t probes, std::size_t lists)
        : stamps(make_int32_stamps(n)), probe_heap(probes), centroid_keys(lists), slot_of_list(lists, kNoSlot) {
        list.reserve(k);
        probe_lists.reserve(kIvfGroupRows * probes);
        requester_pos.reserve(kIvfGroupRows * probes);
    }
    VisitedStamps<std::int32_t> stamps;
    BoundedHeap<float> probe_heap;
    std::vector<CandidateEntry> list;
    std::vector<float> centroid_keys;
    std::vector<std::int32_t> probe_lists;    // per group row, its probed lists in probe order
    std::vector<std::size_t> requester_pos;   // the row's place among its list's requesters
    std::vector<std::size_t> slot_of_list;    // list -> slot in the group's union, or kNoSlot
    std::vector<std::int32_t> union_lists;
    std::vector<std::vector<std::int32_t>> requesters;  // per slot: group rows probing the list
    std::vector<std::size_t> key_offset;      // per slot: start of its members x requesters keys
    std::vector<float> keys;
};

void ivf_search_group(const float* data, std::size_t n, std::size_t d, const IvfSettings& s,
                      const std::vector<std::int32_t>& centroids, const InvertedLists& inv, SearchScratch& sc,
                      const std::int32_t* rows, std::size_t count, std::int32_t* indices, double* distances) {
    const std::size_t k = s.k, Q = s.probes;
    sc.probe_lists.clear();
    sc.requester_pos.clear();
    sc.union_lists.clear();
    for (std::size_t g = 0; g < count; ++g) {
        const std::size_t i = static_cast<std::size_t>(rows[g]);
        sc.probe_heap.reset(Q);
        row_keys_many(data, d, i, centroids.data(), centroids.size(), kKeyEuclidean, sc.centroid_keys.data());
        for (std::size_t l = 0; l < centroids.size(); ++l)
            sc.probe_heap.push(sc.centroid_keys[l], static_cast<std::int32_t>(l));
        for (const Neighbor<float>& probe : sc.probe_heap.take_sorted()) {
            const std::size_t l = static_cast<std::size_t>(probe.row);
            if (sc.slot_of_list[l] == kNoSlot) {
                sc.slot_of_list[l] = sc.union_lists.size();
                sc.union_lists.push_back(probe.row);
                if (sc.requesters.size() < sc.union_lists.size()) sc.requesters.emplace_back();
                sc.requesters[sc.union_lists.size() - 1].clear();
            }
            std::vector<std::int32_t>& req = sc.requesters[sc.slot_of_list[l]];
            sc.probe_lists.push_back(probe.row);
            sc.requester_pos.push_back(req.size());
            req.push_back(static_cast<std::int32_t>(i));
        }
    }
    sc.key_offset.resize(sc.union_lists.size());
    std::size_t total = 0;
    for (std::size_t u = 0; u < sc.union_lists.size(); ++u) {
        const std::size_t l = static_cast<std::size_t>(sc.union_lists[u]);
        sc.key_offset[u] = total;
        total += (inv.offsets[l + 1] - inv.offsets[l]) * sc.requesters[u].size();
    }
    sc.keys.resize(total);
    for (std::size_t u = 0; u < sc.union_lists.size(); ++u) {
        const std::size_t l = static_cast<std::size_t>(sc.union_lists[u]);
        const std::vector<std::int32_t>& req = sc.requesters[u];
        float* out = sc.keys.data() + sc.key_offset[u];
        for (std::size_t t = inv.offsets[l]; t < inv.offsets[l + 1]; ++t, out += req.size())
            row_keys_many(data, d, static_cast<std::size_t>(inv.members[t]), req.data(), req.size(), kKeyEuclidean, out);
    }

    std::vector<CandidateEntry>& list = sc.list;
    for (std::size_t g = 0; g < count; ++g) {
        const std::size_t i = static_cast<std::size_t>(rows[g]);
        const std::int32_t node = static_cast<std::int32_t>(i);
        sc.stamps.next_query();
        sc.stamps.mark(i);
        list.clear();
        for (std::size_t p = g * Q; p < (g + 1) * Q && p < sc.probe_lists.size(); ++p) {
            const std::size_t l = static_cast<std::size_t>(sc.probe_lists[p]);
            const std::size_t u = sc.slot_of_list[l];
            const std::size_t width = sc.requesters[u].size();
            const float* key = sc.keys.data() + sc.key_offset[u] + sc.requester_pos[p];
            for (std::size_t t = inv.offsets[l]; t < inv.offsets[l + 1]; ++t, key += width) {
                const std::int32_t r = inv.members[t];
                if (sc.stamps.visit(static_cast<std::size_t>(r))) offer_keyed_candidate(list, k, *key, r);
            }
        }

        if (list.size() < k) {
            const std::size_t stop_after = i + 16 * k;
            for (std::size_t r = 0; r < n; ++r) {
                if (!sc.stamps.visit(r)) continue;
                offer_keyed_candidate(list, k, row_key(data, d, i, r, kKeyEuclidean), static_cast<std::int32_t>(r));
                if (list.size() >= k && std::fabs(list.back().distance) <= FLT_MAX && r > stop_after) break;
            }
        }
        for (std::size_t r = 0; r < n && list.size() < k; ++r)
            nndescent_insert_candidate(data, node, static_cast<std::int32_t>(r), d, k, list, kKeyEuclidean);

        for (std::size_t c = 0; c < list.size() && c < k; ++c) {
            const std::size_t out = i + c * n;
            indices[out] = list[c].row + 1;
            const double key = static_cast<double>(list[c].distance);
            distances[out] = key < 0.0 ? 0.0 : std::sqrt(key);
        }
    }
    for (std::int32_t l : sc.union_lists) sc.slot_of_list[static_cast<std::size_t>(l)] = kNoSlot;
}

// The rows at positions [first, last) of the list-grouped order, in groups of
// at most kIvfGroupRows rows sharing one list.
void ivf_search_rows(const float* data, std::size_t n, std::size_t d, const IvfSettings& s,
                     const std::vector<std::int32_t>& centroids, const InvertedLists& inv,
                     const std::vector<std::int32_t>& assignment, SearchScratch& sc, std::int32_t* indices,
                     double* distances, std::size_t first, std::size_t last) {
    std::size_t pos = first;
    while (pos < last) {
        const std::int32_t l = assignment[static_cast<std::size_t>(inv.members[pos])];
        std::size_t end = pos + 1;
        while (end < last && end - pos < kIvfGroupRows && assignment[static_cast<std::size_t>(inv.members[end])] == l) ++end;
        ivf_search_group(data, n, d, s, centroids, inv, sc, inv.members.data() + pos, end - pos, indices, distances);
        pos = end;
    }
}

}  // namespace

void ivf_self_knn(const float* data, std::size_t n, std::size_t d, const IvfSettings& s, std::int32_t* indices,
                  double* distances) {
    std::vector<std::int32_t> perm(n);
    std::iota(perm.begin(), perm.end(), 0);
    RandomEngine engine(seed_bits(s.seed));
    shuffle_positions(perm, engine);
    std::vector<std::int32_t> centroids(perm.begin(), perm.begin() + static_cast<std::ptrdiff_t>(s.lists));
    std::sort(centroids.begin(), centroids.end());
    std::vector<std::int32_t>().swap(perm);

    std::vector<std::int32_t> assignment(n, 0);
    std::vector<std::vector<float>> assign_keys(static_cast<std::size_t>(s.workers), std::vector<float>(s.lists));
    run_row_blocks(n, s.workers, [&](int worker, std::size_t begin, std::size_t end) {
        ivf_assign_rows(data, d, centroids, assignment, assign_keys[static_cast<std::size_t>(worker)], begin, end);
    });

    // Sized by the lists in use, filled in row order so each list ascends.
    InvertedLists inv;
    inv.offsets.assign(s.lists + 1, 0);
    for (std::size_t r = 0; r < n; ++r) ++inv.offsets[static_cast<std::size_t>(assignment[r]) + 1];
    for (std::size_t l = 0; l < s.lists; ++l) inv.offsets[l + 1] += inv.offsets[l];
    inv.members.resize(n);
    {
        std::vector<std::size_t> next(inv.offsets.begin(), inv.offsets.end() - 1);
        for (std::size_t r = 0; r < n; ++r) inv.members[next[static_cast<std::size_t>(assignment[r])]++] = static_cast<std::int32_t>(r);
    }

    // Each row's search reads only shared state and writes only its own
    // output row, so searching list by list does not change the result.
    std::vector<SearchScratch> scratch;
    scratch.reserve(static_cast<std::size_t>(s.workers));
    for (int w = 0; w < s.workers; ++w) scratch.emplace_back(n, s.k, s.probes, s.lists);
    run_row_blocks(n, s.workers, [&](int worker, std::size_t begin, std::size_t end) {
        ivf_search_rows(data, n, d, s, centroids, inv, assignment, scratch[static_cast<std::size_t>(worker)], indices,
                        distances, begin, end);
    });
}

}  // namespace vondrel
