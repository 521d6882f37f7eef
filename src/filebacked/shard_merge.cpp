/*
 * Merges the neighbors found in one reference shard, for one batch of query rows, into two binary
 * files that hold k 32-bit ids and k floats per query row. The request and the sizes of both files
 * are checked first, then blocks of rows are read, merged in memory and written back in place. A
 * small ledger file records which query rows have seen which reference rows; it decides when a row
 * must hold k neighbors and is deleted once the build is complete. Batches of the first shard
 * extend the files and must come in ascending query order without gaps, and later shards need
 * files of full length.
 */
#include "filebacked/shard_merge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "filebacked/float_range.h"

namespace vondrel {
namespace {

namespace fs = std::filesystem;

// Failures are thrown, not returned, so unwinding closes descriptors held in Fd objects.
[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// 2^62 lies below the signed 64-bit maximum, so file offsets bounded by it fit a 64-bit off_t.
constexpr std::uint64_t kMaxStreamBytes = std::uint64_t(1) << 62;

// NaN fails this test but an infinity passes, so callers need a separate finiteness check.
bool whole(double v) { return v == std::floor(v); }

// A file descriptor closed on every exit.
struct Fd {
    // A value of -1 means nothing is owned. Objects must not be copied, or two destructors would
    // close the same descriptor.
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    // Reports a close error, which the destructor cannot do. The field is cleared first so that
    // the destructor does not close the number again; a second call returns true.
    bool close_checked() {
        const int f = fd;
        fd = -1;
        return f < 0 || ::close(f) == 0;
    }
};

// A single pread may return fewer bytes than asked, so the loop advances pointer and offset until
// all have arrived; each call asks for at most 1 GiB. Interrupted calls are repeated, and end of
// file before the last byte counts as failure.
bool read_all_at(int fd, void* out, std::uint64_t bytes, std::uint64_t offset) {
    char* p = static_cast<char*>(out);
    while (bytes > 0) {
        const ssize_t got = ::pread(fd, p, static_cast<std::size_t>(std::min<std::uint64_t>(bytes, 1u << 30)),
                                    static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        bytes -= static_cast<std::uint64_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

// Counterpart of read_all_at. A write that makes no progress is a failure, since retrying it could
// loop forever.
bool write_all_at(int fd, const void* data, std::uint64_t bytes, std::uint64_t offset) {
    const char* p = static_cast<const char*>(data);
    while (bytes > 0) {
        const ssize_t put = ::pwrite(fd, p, static_cast<std::size_t>(std::min<std::uint64_t>(bytes, 1u << 30)),
                                     static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        p += put;
        bytes -= static_cast<std::uint64_t>(put);
        offset += static_cast<std::uint64_t>(put);
    }
    return true;
}

// The size must match exactly, as row positions are computed and not stored. A missing file passes
// only when absent_allowed is set and no bytes are expected, which is the first batch of a new
// build.
void check_shard_partial_size(const std::string& path, std::uint64_t expected_bytes, bool absent_allowed) {
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (st.type() == fs::file_type::not_found) {
        if (absent_allowed && expected_bytes == 0) return;
        fail("Sharded KNN partial file has an unexpected size.");
    }
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec || static_cast<std::uint64_t>(size) != expected_bytes)
        fail("Sharded KNN partial file has an unexpected size.");
}

// Comparing the strings first catches equal names of a file that does not exist yet; equivalent
// then finds links and different spellings of an existing one. An error counts as different.
bool same_file(const std::string& a, const std::string& b) {
    if (a == b) return true;
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

// One merged batch: query rows [query_first, query_first + query_rows) have
// seen reference rows [shard_first, shard_first + shard_rows).
struct LedgerRecord {
    // Query and shard rows are 1-based. The field order is also the order of the four 64-bit words
    // on disk, so changing it changes the ledger format.
    std::uint64_t query_first, query_rows, shard_first, shard_rows;
};
constexpr std::size_t kLedgerRecordBytes = 32;

// A missing or unreadable ledger yields no records, so coverage is then judged from the current
// merge alone. A 100-byte ledger gives 3 records and its last 4 bytes are ignored.
std::vector<LedgerRecord> read_ledger(const std::string& path) {
    std::vector<LedgerRecord> records;
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() != fs::file_type::regular) return records;
    Fd f;
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (f.fd < 0) return records;
    struct stat sb;
    if (::fstat(f.fd, &sb) != 0) return records;
    // A torn last record (a merge stopped while recording) is not counted.
    const std::uint64_t count = static_cast<std::uint64_t>(sb.st_size) / kLedgerRecordBytes;
    std::vector<std::uint64_t> raw(count * 4);
    if (count == 0 || !read_all_at(f.fd, raw.data(), count * kLedgerRecordBytes, 0)) return records;
    records.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i)
        records.push_back({raw[4 * i], raw[4 * i + 1], raw[4 * i + 2], raw[4 * i + 3]});
    return records;
}

// The record goes out in one appending write, and a short write is an error. It is synced before
// returning, so success means that the record was flushed.
void append_ledger(const std::string& path, const LedgerRecord& rec) {
    Fd f;
    f.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0666);
    const std::uint64_t raw[4] = {rec.query_first, rec.query_rows, rec.shard_first, rec.shard_rows};
    if (f.fd < 0 || ::write(f.fd, raw, kLedgerRecordBytes) != static_cast<ssize_t>(kLedgerRecordBytes) ||
        ::fdatasync(f.fd) != 0 || !f.close_checked())
        fail("Sharded KNN partial write failed.");
}

// True when the reference ranges [first, first + rows) cover 1 .. n.
bool covers(std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges, std::uint64_t n) {
    // Sorted by start, the ranges need one pass. For n = 10, (1,4) and (5,6) move next to 5 and
    // then 11, which covers all; (1,4) and (6,5) leave row 5 unseen, as 6 > 5. Overlaps and
    // repeated records do no harm.
    std::sort(ranges.begin(), ranges.end());
    std::uint64_t next = 1;  // first reference row not yet covered
    for (const auto& r : ranges) {
        if (r.first > next) return false;
        next = std::max(next, r.first + r.second);
        if (next > n) return true;
    }
    return next > n;
}

// Walks query rows [a, b) (1-based ids) in segments cut at the recorded
// batch boundaries and calls visit(lo, hi, full) for each, full when the
// segment's rows have seen the whole reference through the recorded merges
// plus `extra` (shard_rows 0: none).
template <typename Visit>
void visit_coverage(const std::vector<LedgerRecord>& ledger, std::uint64_t a, std::uint64_t b,
                    std::uint64_t n_vertices, const LedgerRecord& extra, Visit visit) {
    // For rows [1, 101) and a record of rows 1 to 50 the cuts are 1, 51 and 101. No record starts
    // or ends inside a segment, so each one covers it wholly or not at all.
    std::vector<std::uint64_t> cuts{a, b};
    for (const LedgerRecord& rec : ledger) {
        const std::uint64_t lo = rec.query_first, hi = rec.query_first + rec.query_rows;
        if (lo > a && lo < b) cuts.push_back(lo);
        if (hi > a && hi < b) cuts.push_back(hi);
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    for (std::size_t s = 0; s + 1 < cuts.size(); ++s) {
        const std::uint64_t lo = cuts[s], hi = cuts[s + 1];
        std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
        for (const LedgerRecord& rec : ledger)
            if (rec.query_first <= lo && rec.query_first + rec.query_rows >= hi)
                ranges.emplace_back(rec.shard_first, rec.shard_rows);
        // The bounds of extra are not added to the cuts, so it should span the whole of [a, b); a
        // partial overlap would be ignored.
        if (extra.shard_rows > 0 && extra.query_first <= lo && extra.query_first + extra.query_rows >= hi)
            ranges.emplace_back(extra.shard_first, extra.shard_rows);
        // A visitor that returns false ends the walk early.
        if (!visit(lo, hi, covers(std::move(ranges), n_vertices))) return;
    }
}

// Distances are compared in the float precision of the file, so doubles that round to the same
// float become ties and are ordered by id.
struct Candidate {
    float distance;
    std::uint32_t id;
};

}  // namespace

// The merge is not atomic: a failure after some blocks are written leaves those rows merged, with
// no ledger record for the batch.
void Vondrel_merge_knn_shard_impl(const ShardMergeRequest& r) {
    // 1. Validation.
    const double nq_value = r.n_queries < 0 ? r.n_vertices : r.n_queries;
    const double values[] = {r.query_first, r.shard_first, r.shard_rows, r.n_vertices, nq_value};
    bool valid = true;
    for (double v : values) valid = valid && std::isfinite(v);
    // The upper bounds keep global ids within a signed 32-bit integer, and so within the unsigned
    // 32-bit ids of the file.
    valid = valid && r.query_first >= 1 && r.shard_first >= 1 && r.shard_rows >= 2 && r.n_vertices >= 2 &&
            r.n_vertices <= 2147483647.0 && nq_value >= 1 && nq_value <= 2147483647.0;
    for (double v : values) valid = valid && whole(v);
    // Excluding the query itself leaves n_vertices - 1 possible neighbors, so with 5 vertices k
    // may be at most 4.
    valid = valid && r.k >= 1 && r.k <= r.n_vertices && (!r.exclude_self || r.k < r.n_vertices);
    valid = valid && r.indices_rows == r.distances_rows && r.indices_cols == r.distances_cols &&
            r.indices_rows >= 1 && r.indices_cols >= 1;
    valid = valid && r.shard_first + r.shard_rows - 1 <= r.n_vertices;
    valid = valid && r.query_first + static_cast<double>(r.indices_rows) - 1 <= nq_value;
    if (!valid) fail("Invalid sharded KNN merge dimensions.");
    // The conversions follow the checks because casting a negative, non-finite or too large double
    // to an unsigned integer is undefined.
    const std::uint64_t query_first = static_cast<std::uint64_t>(r.query_first);
    const std::uint64_t shard_first = static_cast<std::uint64_t>(r.shard_first);
    const std::uint64_t shard_rows = static_cast<std::uint64_t>(r.shard_rows);
    const std::uint64_t n_vertices = static_cast<std::uint64_t>(r.n_vertices);
    const std::uint64_t nq = static_cast<std::uint64_t>(nq_value);
    const std::uint64_t k = static_cast<std::uint64_t>(r.k);
    const std::uint64_t nrow = r.indices_rows, ncol = r.indices_cols;
    // Sizes and offsets in 64 bits, within what a stream can address.
    if (nq > kMaxStreamBytes / 4 / k) fail("Invalid sharded KNN merge dimensions.");
    // Ids and floats both take 4 bytes, so one row size and one offset serve both files.
    const std::uint64_t row_bytes = k * 4;

    // Three distinct files: a file merged into itself would be corrupted.
    const std::string ledger_path = r.indices_path + kShardLedgerSuffix;
    if (r.indices_path.empty() || r.distances_path.empty() || same_file(r.indices_path, r.distances_path) ||
        same_file(ledger_path, r.distances_path))
        fail("Cannot open sharded KNN partial files.");

    // 2. Partial files.
    const std::uint64_t expected = r.first_shard ? (query_first - 1) * row_bytes : nq * row_bytes;
    // With k = 10 a row takes 40 bytes, so a first-shard batch starting at query 101 expects
    // exactly 100 * 40 = 4000 bytes. For a later shard all nq rows must be there.
    check_shard_partial_size(r.indices_path, expected, r.first_shard);
    check_shard_partial_size(r.distances_path, expected, r.first_shard);

    // The shard result is checked whole before any file is opened, so that a
    // bad result leaves the partial files as they were.
    for (std::uint64_t j = 0; j < ncol; ++j) {
        // The result matrices are column-major, so this order walks them in memory sequence.
        for (std::uint64_t i = 0; i < nrow; ++i) {
            const int h = r.indices[i + j * nrow];
            const double d = r.distances[i + j * nrow];
            // A distance beyond the float range would be stored as +Inf beside
            // a real id, which no later merge accepts.
            if (h < 1 || static_cast<std::uint64_t>(h) > shard_rows || !std::isfinite(d) || d < 0 || !fits_float(d))
                fail("Vondrel shard search returned an invalid neighbor.");
        }
    }

    // 4. Buffers first, so that a refused allocation creates no file.
    const std::uint64_t block =
        std::min<std::uint64_t>(nrow, std::max<std::uint64_t>(1, std::min<std::uint64_t>(10000, 1000000 / k)));
    // The buffers hold about a million entries at most while k stays within that: k = 10 gives
    // blocks of up to 10000 rows, k = 500 gives 2000. A larger k falls back to one row per block.
    std::vector<std::uint32_t> ids(static_cast<std::size_t>(block * k));
    std::vector<float> dists(static_cast<std::size_t>(block * k));
    std::vector<Candidate> candidates;
    // A row has at most k stored and ncol new candidates, so the vector does not grow inside the
    // loop.
    candidates.reserve(static_cast<std::size_t>(k + ncol));

    // A new build (its first batch of the first shard) starts a new ledger.
    if (r.first_shard && query_first == 1) {
        // Records left by an earlier build would count shards that the new rows have not seen.
        std::error_code ec;
        fs::remove(ledger_path, ec);
    }
    const std::vector<LedgerRecord> ledger = read_ledger(ledger_path);
    const LedgerRecord current{query_first, nrow, shard_first, shard_rows};
    std::vector<char> must_be_full(static_cast<std::size_t>(nrow), 0);
    // The current merge is counted as extra although it is not recorded yet, because the check
    // below applies to rows after merging.
    visit_coverage(ledger, query_first, query_first + nrow, n_vertices, current,
                   [&](std::uint64_t lo, std::uint64_t hi, bool full) {
                       if (full)
                           std::fill(must_be_full.begin() + static_cast<std::ptrdiff_t>(lo - query_first),
                                     must_be_full.begin() + static_cast<std::ptrdiff_t>(hi - query_first), 1);
                       return true;
                   });

    // 3. Open.
    Fd fi, fd;
    // The first shard only writes, creating files where needed and not truncating them, since
    // earlier batches must stay. Later shards also read and must find existing files.
    const int flags = r.first_shard ? (O_WRONLY | O_CREAT | O_CLOEXEC) : (O_RDWR | O_CLOEXEC);
    fi.fd = ::open(r.indices_path.c_str(), flags, 0666);
    if (fi.fd >= 0) fd.fd = ::open(r.distances_path.c_str(), flags, 0666);
    if (fi.fd < 0 || fd.fd < 0) fail("Cannot open sharded KNN partial files.");

    // 5. Blocks.
    const float inf = std::numeric_limits<float>::infinity();
    for (std::uint64_t r0 = 0; r0 < nrow; r0 += block) {
        const std::uint64_t m = std::min(block, nrow - r0);
        const std::uint64_t offset = (query_first - 1 + r0) * row_bytes;
        const std::uint64_t bytes = m * row_bytes;
        if (r.first_shard) {
            // Id 0 with distance +Inf marks an empty slot; real ids start at 1.
            std::fill(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(m * k), 0u);
            std::fill(dists.begin(), dists.begin() + static_cast<std::ptrdiff_t>(m * k), inf);
        } else if (!read_all_at(fi.fd, ids.data(), bytes, offset) || !read_all_at(fd.fd, dists.data(), bytes, offset)) {
            fail("Sharded KNN partial read failed.");
        }
        for (std::uint64_t i = 0; i < m; ++i) {
            const std::uint64_t row = r0 + i;
            const std::uint64_t q = query_first + row;
            std::uint32_t* row_ids = ids.data() + i * k;
            float* row_dists = dists.data() + i * k;
            candidates.clear();
            for (std::uint64_t j = 0; j < k; ++j) {
                const std::uint32_t id = row_ids[j];
                if (id == 0) continue;
                const float d = row_dists[j];
                // Stored rows are checked again, since a bad entry could displace real neighbors.
                // With exclude_self, query q and reference id q are the same row.
                if (id > n_vertices || (r.exclude_self && id == q) || !std::isfinite(d) || d < 0.0f)
                    fail("Sharded KNN partial row is invalid.");
                candidates.push_back({d + 0.0f, id});
            }
            for (std::uint64_t j = 0; j < ncol; ++j) {
                const int h = r.indices[row + j * nrow];
                const double d = r.distances[row + j * nrow];
                // Shard ids are 1-based, hence the minus one: with shard_first = 101, neighbor 1
                // is global row 101.
                const std::uint64_t g = shard_first + static_cast<std::uint64_t>(h) - 1;
                if (g > n_vertices) fail("Vondrel shard neighbor exceeds the graph.");
                if (r.exclude_self && g == q) continue;
                // +0 for -0, so that equal candidates are identical pairs.
                candidates.push_back({static_cast<float>(d) + 0.0f, static_cast<std::uint32_t>(g)});
            }
            // Each id keeps its smallest distance, then the k best by (distance, id).
            std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
                return a.id < b.id || (a.id == b.id && a.distance < b.distance);
            });
            // unique keeps the first of each run, which the sort by id and then distance makes the
            // nearest: ids 7 at 0.5 and 7 at 0.3 leave 0.3. This also lets a later-shard batch be
            // merged twice without changing its rows.
            candidates.erase(std::unique(candidates.begin(), candidates.end(),
                                         [](const Candidate& a, const Candidate& b) { return a.id == b.id; }),
                             candidates.end());
            std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
                // The id breaks ties, so the order is fully determined even though std::sort is
                // not stable.
                return a.distance < b.distance || (a.distance == b.distance && a.id < b.id);
            });
            // Fewer than k is normal while shards remain: with k = 5 and 3 candidates, two slots
            // stay empty. It is an error only for rows that have now seen the whole reference.
            const std::uint64_t kept = std::min<std::uint64_t>(k, candidates.size());
            if (must_be_full[static_cast<std::size_t>(row)] && kept < k)
                fail("Full KNN row has too few distinct non-self neighbors.");
            for (std::uint64_t j = 0; j < k; ++j) {
                row_ids[j] = j < kept ? candidates[j].id : 0u;
                row_dists[j] = j < kept ? candidates[j].distance : inf;
            }
        }
        if (!write_all_at(fi.fd, ids.data(), bytes, offset) || !write_all_at(fd.fd, dists.data(), bytes, offset))
            fail("Sharded KNN partial write failed.");
    }

    // 6. Flush to stable storage, then record the merge.
    if (::fdatasync(fi.fd) != 0 || ::fdatasync(fd.fd) != 0 || !fi.close_checked() || !fd.close_checked())
        fail("Sharded KNN partial flush failed.");
    // The record follows the flush so that the ledger does not claim a merge whose data may not
    // have reached the files.
    append_ledger(ledger_path, current);

    // Once every query row has seen the whole reference, each row has been
    // verified full and the ledger is no longer needed.
    std::vector<LedgerRecord> all = ledger;
    // The ledger was read before this merge was appended, so the new record is added to the copy
    // in memory.
    all.push_back(current);
    bool finished = true;
    // The walk covers all nq query rows, not only this batch, and stops at the first segment that
    // still lacks reference rows.
    visit_coverage(all, 1, nq + 1, n_vertices, LedgerRecord{0, 0, 0, 0}, [&](std::uint64_t, std::uint64_t, bool full) {
        finished = finished && full;
        return finished;
    });
    if (finished) {
        std::error_code ec;
        // A failed removal is not reported; the first batch of the next build tries to delete the
        // ledger again.
        fs::remove(ledger_path, ec);
    }
}

}  // namespace vondrel
