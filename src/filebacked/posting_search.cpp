/*
 * Finds the k nearest posted rows for each query by scanning only the lists of its nearest
 * centres. select_probes picks the lists for a run of queries and turns them into queries per
 * list, so that a list is read once per run for all queries that want it. posting_search reads the
 * lists in blocks, validates them and lets BlockScan score them into one bounded heap per query.
 * Threads share the heaps without locks because each query belongs to one thread's share at a
 * time. The heaps last across blocks and are drained into IDs and distances at the end.
 */
#include "filebacked/posting_search.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <utility>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "engines/exact_kernel.h"
#include "filebacked/bounded_neighbors.h"
#include "filebacked/nearest_center.h"
#include "interface/omp_thread_scope.h"

namespace vondrel {
namespace posting {

namespace {

using u64 = std::uint64_t;

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// Rows scored together in one tile, and below it the most queries one kernel call takes.
constexpr int kLanes = exact::kBlockRows;
constexpr int kGroup = exact::kMaxGroup;
// Queries a thread widens to double at a time.
constexpr int kQueryRun = 64;

// Never more threads than items, and at least one. Eight workers with 3 items give 3, and a worker
// count of zero or less is treated as 1.
int region_threads(int workers, u64 items) {
    const u64 cap = std::min<u64>(static_cast<u64>(std::max(1, workers)), static_cast<u64>(kMaxOmpThreads));
    return static_cast<int>(std::max<u64>(1, std::min<u64>(cap, items)));
}

// The first n % threads shares get one extra item. Ten items on 4 threads give [0, 3), [3, 6), [6,
// 8) and [8, 10).
void static_share(u64 n, int t, int threads, u64& lo, u64& hi) {
    const u64 base = n / static_cast<u64>(threads), extra = n % static_cast<u64>(threads);
    const u64 tt = static_cast<u64>(t);
    lo = tt * base + std::min(tt, extra);
    hi = lo + base + (tt < extra ? 1 : 0);
}

// Runs body(lo, hi) over contiguous shares of [0, n) on up to `workers`
// threads; a failure inside is rethrown on the calling thread.
template <typename Body>
void parallel_shares(u64 n, int workers, Body body) {
    const int threads = region_threads(workers, n);
    // One thread needs no parallel region, so an exception from the body reaches the caller
    // directly.
    if (threads <= 1) {
        if (n > 0) body(u64(0), n);
        return;
    }
    // An exception must not leave an OpenMP region, so it is kept here and rethrown once the
    // threads have joined.
    std::exception_ptr failure;
#pragma omp parallel num_threads(threads)
    {
#ifdef _OPENMP
        // The team may be smaller than requested. Shares are cut by its actual size, otherwise
        // part of the range would be left out.
        const int t = omp_get_thread_num(), nt = omp_get_num_threads();
#else
        const int t = 0, nt = 1;
#endif
        u64 lo, hi;
        static_share(n, t, nt, lo, hi);
        try {
            if (lo < hi) body(lo, hi);
        } catch (...) {
#pragma omp critical(vondrel_posting_search)
            // The first failure to get here is kept and later ones are dropped. The other shares
            // still run to their end.
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

// Equal distances are ordered by centre index, which makes the choice of lists independent of how
// the sort treats ties.
struct ProbeOrder {
    bool operator()(const std::pair<double, std::uint32_t>& a, const std::pair<double, std::uint32_t>& b) const {
        return a.first < b.first || (a.first == b.first && a.second < b.second);
    }
};

// One block of a list scored against the queries members[lo, hi).
struct BlockScan {
    // The request, heaps and candidates are references and the rest are raw pointers, so a scan
    // must not outlive the block buffers it was made for.
    const SearchRequest& rq;
    const float* features;
    const std::uint32_t* ids;
    u64 rows;
    const std::uint32_t* members;  // null: query i is member i
    // Indexed by query number within the whole request, not by position in members.
    std::vector<NeighborHeap>& heaps;
    std::vector<double>& candidates;

    // A query occurs at most once in a list's members, since its probed centres are distinct.
    // Disjoint shares therefore touch different heaps and candidate counts.
    void operator()(u64 lo, u64 hi) const {
        const u64 D = rq.cols;
        const exact::DoubleKernel kernel = exact::double_kernel(exact::active_kernel_path());
        // The buffers belong to this call, so threads do not share them. They have at least one
        // column even when D is zero.
        std::vector<double> qd(static_cast<std::size_t>(kQueryRun * std::max<u64>(D, 1)));
        std::vector<double> tile(static_cast<std::size_t>(kLanes * std::max<u64>(D, 1)));
        double out[kGroup * kLanes];
        std::uint32_t member[kQueryRun];
        for (u64 r0 = lo; r0 < hi; r0 += kQueryRun) {
            const int run = static_cast<int>(std::min<u64>(kQueryRun, hi - r0));
            for (int i = 0; i < run; ++i) {
                // Without a member list, every query scans the block and the position is the query
                // number itself.
                member[i] = members != nullptr ? members[r0 + i] : static_cast<std::uint32_t>(r0 + i);
                const float* src = rq.queries + static_cast<u64>(member[i]) * D;
                double* dst = qd.data() + static_cast<u64>(i) * D;
                for (u64 j = 0; j < D; ++j) dst[j] = static_cast<double>(src[j]);
            }
            for (u64 b0 = 0; b0 < rows; b0 += kLanes) {
                const int lanes = static_cast<int>(std::min<u64>(kLanes, rows - b0));
                for (u64 j = 0; j < D; ++j) {
                    double* t = tile.data() + j * kLanes;
                    // Turns the row-major block into a tile with one run of kLanes values per
                    // column, the layout the kernel gets below.
                    for (int r = 0; r < lanes; ++r) t[r] = static_cast<double>(features[(b0 + r) * D + j]);
                    // A short last tile is filled up with zeros. The distances of those lanes are
                    // computed but never read, because the loop over results stops at lanes.
                    for (int r = lanes; r < kLanes; ++r) t[r] = 0.0;
                }
                const exact::DoubleBlock block{tile.data(), kLanes, nullptr};
                for (int g0 = 0; g0 < run; g0 += kGroup) {
                    const int gn = std::min(kGroup, run - g0);
                    exact::DoubleGroup g{};
                    g.count = gn;
                    g.col_stride = 1;
                    for (int i = 0; i < gn; ++i) g.rows[i] = qd.data() + static_cast<u64>(g0 + i) * D;
                    kernel(exact::Accumulation::squared_difference, block, g, static_cast<int>(D), out);
                    for (int i = 0; i < gn; ++i) {
                        // Kernel output is indexed by position in the group, so the query number
                        // has to be looked up again before choosing the heap.
                        const std::uint32_t q = member[g0 + i];
                        // Read for every query, so query_ids must cover all of them even when
                        // exclude_self is off.
                        const std::uint32_t self = rq.query_ids[q];
                        NeighborHeap& heap = heaps[q];
                        double seen = 0;
                        for (int r = 0; r < lanes; ++r) {
                            const std::uint32_t id = ids[b0 + r];
                            // A query's own row is skipped before counting, so it neither takes
                            // one of the k places nor adds to the candidates.
                            if (rq.exclude_self && id == self) continue;
                            // The distances stay squared here. Taking the root does not change
                            // their order, so it is left to the final output.
                            push_bounded_neighbor(heap, NeighborPair{out[i * kLanes + r], id},
                                                  static_cast<std::size_t>(rq.k));
                            seen += 1;
                        }
                        candidates[q] += seen;
                    }
                }
            }
        }
    }
};

}  // namespace

// Reads the table of lists + 1 entries and rejects one that does not partition the rows. A caller
// can then use each pair of neighbouring offsets as a range without checking it again.
std::vector<u64> read_posting_offsets(const std::string& path, u64 lists, u64 rows) {
    const u64 bytes = (lists + 1) * sizeof(u64);
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    const bool regular = !ec && std::filesystem::is_regular_file(status);
    const auto size = regular ? std::filesystem::file_size(path, ec) : 0;
    // The size must match exactly before anything is read; 4 lists need 40 bytes.
    if (!regular || ec || size != bytes) fail("Posting offsets file has the wrong size");
    std::vector<u64> offsets(static_cast<std::size_t>(lists + 1));
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(offsets.data()), static_cast<std::streamsize>(bytes));
    if (!in || offsets[0] != 0 || offsets[lists] != rows) fail("Posting offsets do not cover the source");
    // With the ends fixed at 0 and rows, this order places every list inside the file. Equal
    // neighbours are allowed and mean an empty list.
    for (u64 c = 0; c < lists; ++c)
        if (offsets[c + 1] < offsets[c]) fail("Posting offsets are not ordered");
    return offsets;
}

// Limits how many query and list pairs are held at once, as each query needs nprobe of them.
// Probing every list stores no pairs, so all queries then fit in one run; the same test keeps zero
// out of the division.
u64 probe_run_queries(u64 count, u64 nprobe, u64 lists) {
    if (nprobe >= lists || nprobe == 0) return count;
    return std::max<u64>(1, std::min<u64>(count, kProbeEntriesPerRun / nprobe));
}

// Members of list c are members[start[c]] up to start[c + 1], in ascending query order. When every
// list is probed, only the all_lists flag is set.
ProbeLists select_probes(const SearchRequest& rq, u64 first, u64 end) {
    ProbeLists probes;
    const u64 L = rq.lists, count = end - first, nprobe = rq.nprobe;
    if (nprobe >= L) {
        probes.all_lists = true;
        return probes;
    }
    const CenterSet centers(rq.centers, static_cast<std::size_t>(L), static_cast<std::size_t>(rq.cols));
    std::vector<std::uint32_t> chosen(static_cast<std::size_t>(count * nprobe));
    // Rounds up so that the last, partly filled group is included.
    const u64 groups = (count + kGroup - 1) / kGroup;
    parallel_shares(groups, rq.workers, [&](u64 lo, u64 hi) {
        std::vector<double> d(static_cast<std::size_t>(kGroup * L));
        std::vector<std::pair<double, std::uint32_t>> order(static_cast<std::size_t>(L));
        for (u64 g = lo; g < hi; ++g) {
            const u64 q0 = g * kGroup;
            const int n = static_cast<int>(std::min<u64>(kGroup, count - q0));
            centers.distances_group(rq.queries + (first + q0) * rq.cols, n, d.data());
            for (int i = 0; i < n; ++i) {
                // The sort permutes this array, so it is refilled for every query.
                for (u64 c = 0; c < L; ++c) order[c] = {d[i * L + c], static_cast<std::uint32_t>(c)};
                // Only the nearest nprobe entries need to be in order, and nprobe is below L here.
                std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(nprobe), order.end(),
                                  ProbeOrder());
                // Every query has its own nprobe slots, so the threads write without locking.
                std::uint32_t* dst = chosen.data() + (q0 + i) * nprobe;
                for (u64 p = 0; p < nprobe; ++p) dst[p] = order[p].second;
            }
        }
    });
    // Queries of each list in batch order.
    probes.start.assign(static_cast<std::size_t>(L + 1), 0);
    // Counting one place ahead lets the prefix sum below turn counts into starts. Two queries
    // probing {0, 2} and {2, 1} of 3 lists give starts {0, 1, 2, 4} and, with first at 0, members
    // {0, 1, 0, 1}.
    for (std::uint32_t c : chosen) ++probes.start[c + 1];
    for (u64 c = 0; c < L; ++c) probes.start[c + 1] += probes.start[c];
    // A separate write cursor per list, so that start keeps the beginnings while members is
    // filled.
    std::vector<u64> fill(probes.start.begin(), probes.start.end() - 1);
    probes.members.resize(chosen.size());
    for (u64 q = 0; q < count; ++q)
        for (u64 p = 0; p < nprobe; ++p)
            probes.members[fill[chosen[q * nprobe + p]]++] = static_cast<std::uint32_t>(first + q);
    return probes;
}

// Expects offsets that are ordered and end at posting_rows, as they are used here without another
// check. Results of query q occupy the k entries from q * k.
SearchResult posting_search(const SearchRequest& rq, const SearchHooks& hooks) {
    const u64 L = rq.lists, D = rq.cols, count = rq.count;
    const u64 run_queries = probe_run_queries(count, rq.nprobe, L);
    // The first run's probes are chosen before the clock starts, and the time for later ones is
    // subtracted, so the reported seconds exclude probe selection.
    ProbeLists probes = select_probes(rq, 0, std::min(count, run_queries));

    std::vector<NeighborHeap> heaps(static_cast<std::size_t>(count));
    for (NeighborHeap& h : heaps) h.reserve(static_cast<std::size_t>(rq.k));
    SearchResult result;
    result.candidates.assign(static_cast<std::size_t>(count), 0.0);
    // No list is longer than posting_rows, so the buffers need not be larger even if block_rows
    // is. The minimum of one keeps them from being empty when there are no rows.
    const u64 block_cap = std::min<u64>(rq.block_rows, std::max<u64>(1, rq.posting_rows));
    std::vector<float> features(static_cast<std::size_t>(block_cap * D));
    std::vector<std::uint32_t> ids(static_cast<std::size_t>(block_cap));
    std::ifstream fin(rq.features_path, std::ios::binary), iin(rq.ids_path, std::ios::binary);
    if (!fin.good() || !iin.good()) fail("Cannot open posting files");

    const auto t0 = std::chrono::steady_clock::now();
    std::int64_t probe_ns = 0;  // later runs choose their probes on the clock
    OmpThreadScope threads(rq.workers);
    const float float_max = std::numeric_limits<float>::max();
    // With 40 lists a line is due after every fourth one. Up to 19 lists, each one is reported.
    const u64 step = L / 10;
    for (u64 first = 0; first < count; first += run_queries) {
        const u64 end = std::min(count, first + run_queries);
        if (first > 0) {
            const auto p0 = std::chrono::steady_clock::now();
            // Frees the previous lists before the new ones are built, which would otherwise exist
            // side by side.
            probes = ProbeLists();  // one run's lists held at a time
            probes = select_probes(rq, first, end);
            probe_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - p0)
                            .count();
        }
        ++result.runs;
        // Progress follows the lists of the last run, which ends the search.
        const bool last = end == count;
        for (u64 c = 0; c < L; ++c) {
            const u64 probed = probes.all_lists ? count : probes.start[c + 1] - probes.start[c];
            // A list no query wants is passed over before any read, so it adds nothing to
            // rows_read and prints no progress.
            if (probed == 0) continue;
            const std::uint32_t* members = probes.all_lists ? nullptr : probes.members.data() + probes.start[c];
            for (u64 start = rq.offsets[c]; start < rq.offsets[c + 1];) {
                // The last block of a list may be shorter. block_rows must be at least 1, since
                // start advances by n.
                const u64 n = std::min(rq.block_rows, rq.offsets[c + 1] - start);
                fin.seekg(static_cast<std::streamoff>(start * D * 4), std::ios::beg);
                iin.seekg(static_cast<std::streamoff>(start * 4), std::ios::beg);
                fin.read(reinterpret_cast<char*>(features.data()), static_cast<std::streamsize>(n * D * 4));
                iin.read(reinterpret_cast<char*>(ids.data()), static_cast<std::streamsize>(n * 4));
                // A read past the end sets the stream's fail state, so a file that is too short is
                // caught here and not scored from old buffer contents.
                if (!fin || !iin) fail("Posting read failed");
                // The whole block is checked before scoring, so no heap receives a row from a
                // rejected block. IDs are one-based, which makes 0 invalid, and the inverted
                // comparison also catches NaN.
                for (u64 r = 0; r < n; ++r) {
                    if (ids[r] == 0 || ids[r] > rq.posting_rows) fail("Posting row ID is invalid");
                    const float* x = features.data() + r * D;
                    for (u64 j = 0; j < D; ++j)
                        if (!(std::fabs(x[j]) <= float_max)) fail("Posting feature is nonfinite");
                }
                const BlockScan scan{rq, features.data(), ids.data(), n, members, heaps, result.candidates};
                parallel_shares(probed, rq.workers, scan);
                // Runs on the calling thread between parallel regions, when no worker is active.
                if (hooks.poll_interrupt) hooks.poll_interrupt();
                start += n;
            }
            // Counted once per run, so with several runs the total can exceed the number of posted
            // rows.
            result.rows_read += rq.offsets[c + 1] - rq.offsets[c];
            if (last && rq.verbose && hooks.print && (L <= 19 || (step > 0 && (c + 1) % step == 0)))
                hooks.print("Posting search: " + std::to_string(c + 1) + "/" + std::to_string(L) + " lists\n");
        }
    }

    result.ids.resize(static_cast<std::size_t>(count * rq.k));
    result.distances.resize(static_cast<std::size_t>(count * rq.k));
    for (u64 q = 0; q < count; ++q) {
        NeighborHeap& heap = heaps[q];
        // Too few neighbours is an error, not a padded result. With k = 10, a query whose lists
        // hold 7 usable rows fails the whole search.
        if (heap.size() != rq.k) fail("Probed postings contain fewer than k neighbors");
        const NeighborHeap sorted = drain_bounded_neighbors(heap);
        for (u64 j = 0; j < rq.k; ++j) {
            result.ids[q * rq.k + j] = sorted[j].row;
            result.distances[q * rq.k + j] = std::sqrt(sorted[j].distance);
        }
    }
    result.seconds = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::steady_clock::now() - t0)
                                             .count() -
                                         probe_ns) / 1e9;
    return result;
}

}  // namespace posting
}  // namespace vondrel
