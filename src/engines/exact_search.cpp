// Exact search: the reference is cut into blocks of kBlockRows rows, queries
// into groups, and the block kernels score a group against a block at once.
// Work is cache-blocked (a chunk of reference blocks against a tile of
// queries). With many queries each worker takes a contiguous range of query
// rows; with few queries the reference is split instead and the per-range
// heaps are merged, so that every worker has work.
//
// The pair order is total (distance, then row, NaN last), so which worker or
// block offers a pair first never changes the k pairs kept.
#include "engines/exact_search.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "engines/exact_kernel.h"
#include "engines/exact_metric.h"
#include "engines/neighbor_heap.h"
#include "engines/worker_runner.h"
#include "interface/row_major_copy.h"

namespace vondrel {

namespace {

using exact::kBlockRows;
using Heap = BoundedHeap<double>;

// Queries whose heaps a worker keeps at once.
constexpr std::int64_t kQueryBatch = 4096;

// Allocator that leaves elements uninitialised: the packed copies are filled
// in parallel, every element written once, without a serial zero-fill first.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
    // std::allocator's own rebind would turn a rebound copy back into a plain zero-filling
    // allocator, so this one names itself for the new element type.
    template <typename U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <typename U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
    // Called by the vector for elements added by resize(count). Without parentheses the placement
    // new default-initialises, so a double or int32 keeps whatever the memory held and must be
    // written before it is read.
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... A>
    void construct(U* p, A&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
    }
};
template <typename T>
using PackedBuffer = std::vector<T, UninitialisedAllocator<T>>;

// The match is exact and case-sensitive: "on" and "ON" are in the caller's lists, "On" is not and
// counts as no match.
bool env_is_one_of(const char* value, const char* const* words, int count) {
    for (int i = 0; i < count; ++i)
        if (std::strcmp(value, words[i]) == 0) return true;
    return false;
}

// Integers small enough that every product and sum of the int16 path is
// exact: the double sums of such values are exact too, in any order.
bool small_integers(const double* v, std::int64_t count, double& max_abs) {
    for (std::int64_t i = 0; i < count; ++i) {
        const double a = std::fabs(v[i]);
        // Written as a negated <= so that NaN fails as well. 2.5 fails the trunc test, and -32768
        // is refused although int16 could hold it, which keeps the range symmetric.
        if (!(a <= 32767.0) || v[i] != std::trunc(v[i])) return false;
        if (a > max_abs) max_abs = a;
    }
    return true;
}

// Puts two int16 values into one 32-bit word, lo in the low half. Both must have passed
// small_integers.
inline std::int32_t pack_pair(double lo, double hi) {
    // Going through uint16 stops a negative value from spreading its sign bits into the upper
    // half: lo = -1, hi = 2 gives 0x0002FFFF.
    const auto l = static_cast<std::uint16_t>(static_cast<std::int16_t>(lo));
    const auto h = static_cast<std::uint16_t>(static_cast<std::int16_t>(hi));
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(l) | (static_cast<std::uint32_t>(h) << 16));
}

// Turns away a pair that cannot enter a full heap without paying for a push. A key equal to the
// worst still goes to push, because the row number decides ties.
inline void offer(Heap& heap, double key, std::int32_t row) {
    if (heap.full()) {
        const double worst = heap.worst().distance;
        // A NaN key fails key <= worst and is dropped while the worst is a number. Once the worst
        // kept key is itself NaN, every pair goes on to push.
        if (!(key <= worst) && !std::isnan(worst)) return;
    }
    heap.push(key, row);
}

// One search over one request. prepare() fills the packed copies and row statistics and picks the
// kernel; after that scan() only reads them, so workers share them without locks and write only to
// their own heaps and scratch. The request is held by reference and must outlive the object.
class ExactSearch {
public:
    ExactSearch(const ExactSearchRequest& r, std::int32_t* indices, double* distances)
        : r_(r), indices_(indices), distances_(distances) {}

    void run() {
        if (r_.nq == 0) return;
        prepare();
        const int workers = std::max(1, r_.workers);
        const int reference_workers = std::max(workers, r_.reference_workers);
        // With 8 reference workers the reference is split for fewer than 128 queries, provided
        // there are at least two blocks to share out.
        const bool split_reference = reference_workers > 1 && r_.nq < 16LL * reference_workers && blocks_ >= 2;
        if (!split_reference) {
            // Each worker keeps heaps for one batch of its queries at a time,
            // so scratch stays bounded however many queries there are.
            const std::int64_t per_worker = (r_.nq + workers - 1) / workers;
            // Worker w owns heaps [w * batch, (w + 1) * batch). With 100000 queries and 4 workers
            // the share is 25000, cut to 4096, so 16384 heaps serve the whole run.
            const std::int64_t batch = std::min<std::int64_t>(per_worker, kQueryBatch);
            std::vector<Heap> heaps = make_heaps(batch * workers);
            std::vector<Scratch> scratch(static_cast<std::size_t>(workers));
            run_row_blocks(static_cast<std::size_t>(r_.nq), workers,
                           [&](int w, std::size_t begin, std::size_t end) {
                               Heap* h = heaps.data() + static_cast<std::int64_t>(w) * batch;
                               for (auto q0 = static_cast<std::int64_t>(begin); q0 < static_cast<std::int64_t>(end);
                                    q0 += batch) {
                                   const std::int64_t q1 = std::min<std::int64_t>(static_cast<std::int64_t>(end), q0 + batch);
                                   // Heaps are reused from batch to batch, so each must be emptied
                                   // before the next query's pairs go in.
                                   for (std::int64_t i = q0; i < q1; ++i) h[i - q0].reset(static_cast<std::size_t>(r_.k));
                                   scan(scratch[static_cast<std::size_t>(w)], q0, q1, 0, blocks_, h);
                                   for (std::int64_t i = q0; i < q1; ++i) write_row(h[i - q0], i);
                               }
                           });
            return;
        }
        // No more parts than blocks, since a block is the smallest unit handed out.
        const int parts = static_cast<int>(std::min<std::int64_t>(reference_workers, blocks_));
        // Each part keeps a heap for every query: part w's heap for query i is at w * nq + i.
        std::vector<Heap> heaps = make_heaps(r_.nq * parts);
        std::vector<Scratch> scratch(static_cast<std::size_t>(parts));
        run_row_blocks(static_cast<std::size_t>(blocks_), parts,
                       [&](int w, std::size_t begin, std::size_t end) {
                           scan(scratch[static_cast<std::size_t>(w)], 0, r_.nq, static_cast<std::int64_t>(begin),
                                static_cast<std::int64_t>(end), heaps.data() + static_cast<std::int64_t>(w) * r_.nq);
                       });
        Heap merged(static_cast<std::size_t>(r_.k));
        for (std::int64_t i = 0; i < r_.nq; ++i) {
            merged.reset(static_cast<std::size_t>(r_.k));
            // A pair among the best k overall is also among the best k of its own part, so
            // offering only the kept items loses nothing. The rows in them are already numbered
            // over the whole reference.
            for (int w = 0; w < parts; ++w)
                for (const Neighbor<double>& p : heaps[static_cast<std::size_t>(w * r_.nq + i)].items())
                    offer(merged, p.distance, p.row);
            write_row(merged, i);
        }
    }

private:
    // Kernel output for one group of queries against one block, stored query after query with
    // kBlockRows entries each. Each worker needs its own.
    struct Scratch {
        double keys[exact::kMaxIntGroup * kBlockRows];
        std::int32_t dots[exact::kMaxIntGroup * kBlockRows];
    };

    std::vector<Heap> make_heaps(std::int64_t count) const {
        std::vector<Heap> heaps;
        heaps.reserve(static_cast<std::size_t>(count));
        for (std::int64_t i = 0; i < count; ++i) heaps.emplace_back(static_cast<std::size_t>(r_.k));
        return heaps;
    }

    // Chooses one of three layouts: int16 pairs, packed doubles, or the caller's matrix in place
    // with a padded last block. block(), query_rows() and int_query_rows() later tell them apart
    // by which buffers are empty, so a buffer must stay empty unless its layout is in use.
    void prepare() {
        const int cols = r_.cols;
        const std::int64_t n = r_.n, nq = r_.nq;
        blocks_ = (n + kBlockRows - 1) / kBlockRows;
        // Row count rounded up to whole blocks, so kernels can work on full blocks throughout;
        // scan() leaves the padding rows out.
        const std::int64_t padded = blocks_ * kBlockRows;
        path_ = exact::active_kernel_path();
        kernel_ = exact::double_kernel(path_);
        const bool centred = r_.metric == kExactCorrelation;
        const bool normed = r_.metric == kExactCosine || centred;

        // Integer path: only on the copied layout, never for the scalar
        // reference, and not for correlation (centred values are fractions).
        exact::IntKernel ik = exact::int_kernel(path_);
        if (r_.row_major_copy && ik != nullptr && !centred) {
            double max_abs = 0;
            // max_abs runs on through both calls, so it covers data and points together. The last
            // test bounds any dot product, partial sums included, below the int32 limit: with
            // values up to 1000, 2147 columns pass and 2148 do not.
            if (all_small_integers(r_.data, n * cols, max_abs) &&
                (r_.same_input || all_small_integers(r_.points, nq * cols, max_abs)) &&
                static_cast<double>(cols) * max_abs * max_abs < 2147483647.0) {
                int_kernel_ = ik;
            }
        }

        // The integer path gets its squared norms from pack_int instead. The reference arrays have
        // padded length because block() hands the kernel a pointer to a whole block of means;
        // padding rows keep zeros.
        if (normed && int_kernel_ == nullptr) {
            means_.assign(static_cast<std::size_t>(padded), 0.0);
            squares_.assign(static_cast<std::size_t>(padded), 0.0);
            qmeans_.assign(static_cast<std::size_t>(nq), 0.0);
            qsquares_.assign(static_cast<std::size_t>(nq), 0.0);
            row_stats(r_.data, n, centred, means_.data(), squares_.data());
            row_stats(r_.points, nq, centred, qmeans_.data(), qsquares_.data());
        }

        if (int_kernel_ != nullptr) {
            // Rounded up, so an odd last column gets a pair of its own: 5 columns make 3 pairs.
            pairs_ = (cols + 1) / 2;
            // Left uninitialised here; pack_int writes every word, padding included.
            ipacked_.resize(static_cast<std::size_t>(padded * pairs_));
            ixx_.assign(static_cast<std::size_t>(padded), 0);
            in_parallel(blocks_, [&](std::int64_t b0, std::int64_t b1) {
                pack_int(r_.data, n, b0, b1, ipacked_.data(), ixx_.data());
            });
            if (!r_.same_input) {
                // Queries are packed in blocks too, then read with the block stride.
                const std::int64_t qblocks = (nq + kBlockRows - 1) / kBlockRows;
                iq_.resize(static_cast<std::size_t>(qblocks * kBlockRows * pairs_));
                iqq_.assign(static_cast<std::size_t>(qblocks * kBlockRows), 0);
                in_parallel(qblocks, [&](std::int64_t b0, std::int64_t b1) {
                    pack_int(r_.points, nq, b0, b1, iq_.data(), iqq_.data());
                });
            }
            return;
        }

        if (r_.row_major_copy) {
            // Also uninitialised until the loop below has written both the real rows and the
            // padding of each block.
            packed_.resize(static_cast<std::size_t>(padded * cols));
            in_parallel(blocks_, [&](std::int64_t b0, std::int64_t b1) {
                for (std::int64_t b = b0; b < b1; ++b) {
                    // Within a block the values of one column lie together: column c of row rr is
                    // at c * kBlockRows + rr.
                    double* dst = packed_.data() + b * kBlockRows * cols;
                    const std::int64_t rows = std::min<std::int64_t>(kBlockRows, n - b * kBlockRows);
                    for (int c = 0; c < cols; ++c) {
                        const double* src = r_.data + b * kBlockRows + static_cast<std::int64_t>(c) * n;
                        for (std::int64_t rr = 0; rr < rows; ++rr) dst[c * kBlockRows + rr] = src[rr];
                        // Runs only in the last block when n is not a multiple of kBlockRows. The
                        // zeros give the kernel defined input; their keys are never offered.
                        for (std::int64_t rr = rows; rr < kBlockRows; ++rr) dst[c * kBlockRows + rr] = 0.0;
                    }
                }
            });
            // With the same input the queries are read straight out of packed_, so no second copy
            // is made.
            if (!r_.same_input) copy_column_major_to_row_major_double(r_.points, qcopy_, nq, cols);
        } else if (n % kBlockRows != 0) {
            // The last, partial block of an in-place reference is padded.
            tail_.assign(static_cast<std::size_t>(kBlockRows) * cols, 0.0);
            // Reading a full block in place here would run on into the next column, and past the
            // end of the matrix in the last one.
            const std::int64_t first = (blocks_ - 1) * kBlockRows;
            for (int c = 0; c < cols; ++c)
                for (std::int64_t j = first; j < n; ++j)
                    tail_[static_cast<std::size_t>(c * kBlockRows + (j - first))] = r_.data[j + static_cast<std::int64_t>(c) * n];
        }
    }

    // Preparation uses every worker the call may start.
    int prep_workers() const { return std::max(1, std::max(r_.workers, r_.reference_workers)); }

    // Runs fn over [0, count) split into the worker count's contiguous ranges.
    template <typename Fn>
    void in_parallel(std::int64_t count, Fn fn) const {
        // Also keeps the worker count below from becoming zero.
        if (count <= 0) return;
        const int workers = static_cast<int>(std::min<std::int64_t>(prep_workers(), count));
        run_row_blocks(static_cast<std::size_t>(count), workers, [&](int, std::size_t b, std::size_t e) {
            fn(static_cast<std::int64_t>(b), static_cast<std::int64_t>(e));
        });
    }

    bool all_small_integers(const double* v, std::int64_t count, double& max_abs) const {
        // One part per 65536 values at most, so small matrices are checked by a single worker:
        // 1000000 values use up to 15 parts.
        const int parts = static_cast<int>(std::min<std::int64_t>(prep_workers(), std::max<std::int64_t>(1, count / 65536)));
        std::vector<double> part_max(static_cast<std::size_t>(parts), 0.0);
        // char rather than bool, because vector<bool> packs its flags into shared bytes and
        // workers writing neighbouring flags would race.
        std::vector<char> part_ok(static_cast<std::size_t>(parts), 1);
        if (count > 0) {
            run_row_blocks(static_cast<std::size_t>(count), parts, [&](int w, std::size_t b, std::size_t e) {
                part_ok[static_cast<std::size_t>(w)] =
                    small_integers(v + b, static_cast<std::int64_t>(e - b), part_max[static_cast<std::size_t>(w)]);
            });
        }
        for (int w = 0; w < parts; ++w) {
            // max_abs may already hold the maxima of earlier parts at this point; the caller drops
            // it when the answer is false.
            if (!part_ok[static_cast<std::size_t>(w)]) return false;
            max_abs = std::max(max_abs, part_max[static_cast<std::size_t>(w)]);
        }
        return true;
    }

    // Row means (when centred) and sums of squares of a column-major matrix.
    void row_stats(const double* m, std::int64_t rows, bool centred, double* means, double* squares) const {
        const int cols = r_.cols;
        in_parallel(rows, [&](std::int64_t j0, std::int64_t j1) {
            for (std::int64_t j = j0; j < j1; ++j) {
                // Row j starts at m + j and its columns are a full column length apart, hence the
                // stride of rows.
                const double mean = centred ? row_mean(m + j, rows, cols) : 0.0;
                means[j] = mean;
                squares[j] = centred ? row_square_sum(m + j, rows, cols, mean) : row_square_sum(m + j, rows, cols);
            }
        });
    }

    // Packs blocks [b0, b1) of a column-major matrix into int16 column pairs
    // and the exact integer sums of squares of its rows.
    void pack_int(const double* src, std::int64_t rows, std::int64_t b0, std::int64_t b1, std::int32_t* dst,
                  std::int64_t* sq) const {
        const int cols = r_.cols;
        for (std::int64_t b = b0; b < b1; ++b) {
            // Each block touches only its own words of dst and its own entries of sq, so blocks
            // can be packed in parallel.
            const std::int64_t j0 = b * kBlockRows;
            const int in_block = static_cast<int>(std::min<std::int64_t>(kBlockRows, rows - j0));
            std::int32_t* out = dst + b * kBlockRows * pairs_;
            std::int64_t s[kBlockRows] = {0};
            for (int t = 0; t < pairs_; ++t) {
                const double* lo = src + j0 + 2LL * t * rows;
                // Null for the missing partner of an odd last column, which is then packed as 0
                // and adds nothing to dot products or norms.
                const double* hi = 2 * t + 1 < cols ? src + j0 + (2LL * t + 1) * rows : nullptr;
                for (int rr = 0; rr < in_block; ++rr) {
                    const double l = lo[rr], h = hi != nullptr ? hi[rr] : 0.0;
                    out[t * kBlockRows + rr] = pack_pair(l, h);
                    // Summed in 64 bits from the same values that are packed, so int_key can
                    // combine the norms with the dot product exactly.
                    s[rr] += static_cast<std::int64_t>(l) * static_cast<std::int64_t>(l) +
                             static_cast<std::int64_t>(h) * static_cast<std::int64_t>(h);
                }
                for (int rr = in_block; rr < kBlockRows; ++rr) out[t * kBlockRows + rr] = 0;
            }
            for (int rr = 0; rr < in_block; ++rr) sq[j0 + rr] = s[rr];
        }
    }

    // Gives the kernel a block's first value, the distance between its columns and its means, from
    // whichever layout prepare() built. In place the distance is n, since the matrix is
    // column-major.
    exact::DoubleBlock block(std::int64_t b) const {
        const double* means = means_.empty() ? nullptr : means_.data() + b * kBlockRows;
        if (!packed_.empty()) return {packed_.data() + b * kBlockRows * r_.cols, kBlockRows, means};
        if (!tail_.empty() && b == blocks_ - 1) return {tail_.data(), kBlockRows, means};
        return {r_.data + b * kBlockRows, static_cast<std::ptrdiff_t>(r_.n), means};
    }

    // Fills a group with row pointers and one column stride shared by them all. The stride at the
    // end must be chosen by the same tests, in the same order, as the pointers.
    void query_rows(exact::DoubleGroup& g, std::int64_t first, int count) const {
        g.count = count;
        for (int gi = 0; gi < count; ++gi) {
            const std::int64_t i = first + gi;
            g.means[gi] = qmeans_.empty() ? 0.0 : qmeans_[i];
            if (!qcopy_.empty()) {
                g.rows[gi] = qcopy_.data() + i * r_.cols;
            } else if (r_.same_input && !packed_.empty()) {
                // Query i is row i of the reference here: skip whole blocks, then step to the lane
                // i % kBlockRows within its block.
                g.rows[gi] = packed_.data() + (i / kBlockRows) * kBlockRows * r_.cols + (i % kBlockRows);
            } else {
                g.rows[gi] = r_.points + i;
            }
        }
        if (!qcopy_.empty()) g.col_stride = 1;
        else if (r_.same_input && !packed_.empty()) g.col_stride = kBlockRows;
        else g.col_stride = static_cast<std::ptrdiff_t>(r_.nq);
    }

    // Both sides have the same block layout, so a query is found by block and lane and its pairs
    // lie kBlockRows words apart.
    void int_query_rows(exact::IntGroup& g, std::int64_t first, int count) const {
        const std::int32_t* base = r_.same_input ? ipacked_.data() : iq_.data();
        g.count = count;
        for (int gi = 0; gi < count; ++gi) {
            const std::int64_t i = first + gi;
            g.rows[gi] = base + (i / kBlockRows) * kBlockRows * pairs_ + (i % kBlockRows);
        }
        g.pair_stride = kBlockRows;
    }

    // Turns the kernel's sum into a key. The norm arrays are filled for cosine and correlation
    // only, which are the metrics that reach the default case.
    inline double double_key(double acc, std::int64_t i, std::int64_t j) const {
        switch (r_.metric) {
            case kExactEuclidean: return acc;
            case kExactInnerProduct: return -acc;
            default: return cosine_key(acc, squares_[j], qsquares_[i]);
        }
    }

    inline double int_key(std::int32_t dot, std::int64_t i, std::int64_t j) const {
        const std::int64_t qq = r_.same_input ? ixx_[i] : iqq_[i];
        switch (r_.metric) {
            // Uses |x - q|² = |x|² + |q|² - 2 x·q. For x = (3, 4) and q = (1, 2) that is 25 + 5 -
            // 22 = 8. The dot product is widened before doubling, which could overflow 32 bits.
            case kExactEuclidean: return static_cast<double>(ixx_[j] + qq - 2 * static_cast<std::int64_t>(dot));
            case kExactInnerProduct: return -static_cast<double>(dot);
            default: return cosine_key(static_cast<double>(dot), static_cast<double>(ixx_[j]), static_cast<double>(qq));
        }
    }

    // Scores queries [q0, q1) against reference blocks [b0, b1) into the
    // heaps heaps[i - q0].
    void scan(Scratch& s, std::int64_t q0, std::int64_t q1, std::int64_t b0, std::int64_t b1, Heap* heaps) const {
        const bool use_int = int_kernel_ != nullptr;
        const int group = use_int ? exact::kMaxIntGroup : exact::kMaxGroup;
        const std::int64_t row_bytes = std::max<std::int64_t>(1, static_cast<std::int64_t>(r_.cols) * (use_int ? 2 : 8));
        // About 2 MiB of reference per chunk and 256 KiB of queries per tile, so both are reused
        // while still in cache. With 100 double columns a row takes 800 bytes and 327 queries fit
        // a tile, then rounded down to whole groups.
        const std::int64_t chunk = std::max<std::int64_t>(1, (std::int64_t(2) << 20) / (row_bytes * kBlockRows));
        std::int64_t tile = (std::int64_t(256) << 10) / row_bytes;
        // At least one group even for very wide rows, and at most 512 queries for narrow ones.
        tile = std::max<std::int64_t>(group, std::min<std::int64_t>(512, tile / group * group));
        // Cosine and inner product need the same plain dot product and differ only in double_key;
        // correlation subtracts the row means as well.
        const exact::Accumulation acc = r_.metric == kExactEuclidean ? exact::Accumulation::squared_difference
                                        : r_.metric == kExactCorrelation ? exact::Accumulation::centered_dot
                                                                         : exact::Accumulation::dot;
        exact::DoubleGroup dg{};
        exact::IntGroup ig{};
        for (std::int64_t cb = b0; cb < b1; cb += chunk) {
            const std::int64_t ce = std::min(b1, cb + chunk);
            for (std::int64_t t0 = q0; t0 < q1; t0 += tile) {
                const std::int64_t t1 = std::min(q1, t0 + tile);
                for (std::int64_t b = cb; b < ce; ++b) {
                    const std::int64_t j0 = b * kBlockRows;
                    // Real rows in this block. Lanes beyond it are padding and must not reach a
                    // heap.
                    const int rows = static_cast<int>(std::min<std::int64_t>(kBlockRows, r_.n - j0));
                    const exact::DoubleBlock db = use_int ? exact::DoubleBlock{} : block(b);
                    const exact::IntBlock ib{use_int ? ipacked_.data() + b * kBlockRows * pairs_ : nullptr, kBlockRows};
                    for (std::int64_t g0 = t0; g0 < t1; g0 += group) {
                        const int count = static_cast<int>(std::min<std::int64_t>(group, t1 - g0));
                        if (use_int) {
                            int_query_rows(ig, g0, count);
                            int_kernel_(ib, ig, pairs_, s.dots);
                        } else {
                            query_rows(dg, g0, count);
                            kernel_(acc, db, dg, r_.cols, s.keys);
                        }
                        for (int gi = 0; gi < count; ++gi) {
                            const std::int64_t i = g0 + gi;
                            // Heaps are numbered from the start of this call's query range, while
                            // i and j stay absolute for the norms and the self test.
                            Heap& h = heaps[i - q0];
                            for (int rr = 0; rr < rows; ++rr) {
                                const std::int64_t j = j0 + rr;
                                // Compares row numbers, not values, so a duplicate of the query in
                                // another row is still reported.
                                if (r_.exclude_self && j == i) continue;
                                const double key = use_int ? int_key(s.dots[gi * kBlockRows + rr], i, j)
                                                           : double_key(s.keys[gi * kBlockRows + rr], i, j);
                                offer(h, key, static_cast<std::int32_t>(j));
                            }
                        }
                    }
                }
            }
        }
    }

    // Writes one query's neighbours across the columns of the result. Entries past the number
    // found are left untouched.
    void write_row(Heap& heap, std::int64_t i) const {
        const std::vector<Neighbor<double>> best = heap.take_sorted();
        // Sorted order puts the smallest key first. Inner product reports the shift from it: keys
        // -12 and -10 come out as 0 and 2.
        const double best_key = best.empty() ? 0.0 : best[0].distance;
        for (std::size_t c = 0; c < best.size(); ++c) {
            // Column-major position: with nq = 3, query 1 at rank 2 goes to 1 + 2 * 3 = 7. Queries
            // never share an element, so workers can write at the same time.
            const std::int64_t at = i + static_cast<std::int64_t>(c) * r_.nq;
            indices_[at] = best[c].row + 1;
            distances_[at] = reported_distance(r_.metric, best[c].distance, best_key, r_.squared);
        }
    }

    const ExactSearchRequest& r_;
    std::int32_t* indices_;
    double* distances_;
    std::int64_t blocks_ = 0;
    exact::KernelPath path_ = exact::KernelPath::scalar;
    exact::DoubleKernel kernel_ = nullptr;
    // Non-null exactly when the integer path was chosen; scan() uses this as its switch.
    exact::IntKernel int_kernel_ = nullptr;
    int pairs_ = 0;
    PackedBuffer<double> packed_;
    std::vector<double> tail_, qcopy_;
    std::vector<double> means_, squares_, qmeans_, qsquares_;
    PackedBuffer<std::int32_t> ipacked_, iq_;
    std::vector<std::int64_t> ixx_, iqq_;
};

}  // namespace

RowMajorCopyDecision decide_row_major_copy(std::int64_t n, std::int64_t nq, int cols, bool same_input) {
    static const char* const force_words[] = {"1", "true", "TRUE", "yes", "YES", "on", "ON"};
    static const char* const forbid_words[] = {"0", "false", "FALSE", "no", "NO", "off", "OFF"};
    RowMajorCopyDecision d;
    const double rows = same_input ? static_cast<double>(n) : static_cast<double>(n) + static_cast<double>(nq);
    // Set before the settings are looked at, so the figure is there whatever the decision. It
    // counts 8 bytes per value without block padding.
    d.bytes = rows * static_cast<double>(cols) * 8.0;
    const char* mode = std::getenv("VONDREL_NN_ROW_MAJOR");
    // A force or forbid word settles the matter and the size limit is not consulted; any other
    // text falls through to it.
    if (mode != nullptr && env_is_one_of(mode, force_words, 7)) {
        d.copy = true;
        return d;
    }
    if (mode != nullptr && env_is_one_of(mode, forbid_words, 7)) {
        d.copy = false;
        return d;
    }
    double limit = 2147483648.0;
    if (const char* mb = std::getenv("VONDREL_NN_ROW_MAJOR_MAX_MB")) {
        char* end = nullptr;
        const double v = std::strtod(mb, &end);
        // Text that does not start with a number, and zero, negative or non-finite values, keep
        // the 2 GiB default. A value of 512 gives 536870912 bytes.
        if (end != mb && std::isfinite(v) && v > 0) limit = v * 1024.0 * 1024.0;
    }
    d.copy = d.bytes <= limit;
    return d;
}

void exact_search(const ExactSearchRequest& request, std::int32_t* indices, double* distances) {
    ExactSearch(request, indices, distances).run();
}

}  // namespace vondrel
