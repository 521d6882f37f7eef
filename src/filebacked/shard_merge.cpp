/*
 * Folds the search result of one shard into two partial files on disk, one of neighbour ids and
 * one of distances, each with k 4-byte entries per query. Everything that can be checked is
 * checked before the files are opened; then blocks of rows are read, merged with the shard's
 * neighbours and written back in place. The first shard starts from empty rows and extends the
 * files, so its batches must come in query order. Later shards need files that already cover all
 * queries. No state is kept between calls except in the files, where id 0 with an infinite
 * distance marks an empty slot.
 */
#include "filebacked/shard_merge.h"

#include <fcntl.h>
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

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// Keeps all file sizes and offsets within a signed 64-bit off_t. The check against it divides the
// limit by 4 and by k instead of multiplying the sizes, so the check itself cannot overflow.
constexpr std::uint64_t kMaxStreamBytes = std::uint64_t(1) << 62;

// Infinity equals its own floor and passes this test, so callers must also check that the value is
// finite.
bool whole(double v) { return v == std::floor(v); }

// A file descriptor closed on every exit.
struct Fd {
    // A negative value means that nothing is held, which makes the destructor do nothing.
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    // Reports a failed close, which the destructor would ignore. The member is cleared first, so
    // the destructor cannot close the same number again, even when the close fails.
    bool close_checked() {
        const int f = fd;
        fd = -1;
        return f < 0 || ::close(f) == 0;
    }
};

// Repeats pread until the whole range has arrived, because one call may return less than was asked
// for. Each call asks for at most 1 GiB, so 3 GiB take at least three calls. Reaching the end of
// the file early returns 0 bytes and counts as failure.
bool read_all_at(int fd, void* out, std::uint64_t bytes, std::uint64_t offset) {
    char* p = static_cast<char*>(out);
    while (bytes > 0) {
        const ssize_t got = ::pread(fd, p, static_cast<std::size_t>(std::min<std::uint64_t>(bytes, 1u << 30)),
                                    static_cast<off_t>(offset));
        // A signal that interrupts the call before any data moved is no error; the same piece is
        // asked for again.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        bytes -= static_cast<std::uint64_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

bool write_all_at(int fd, const void* data, std::uint64_t bytes, std::uint64_t offset) {
    const char* p = static_cast<const char*>(data);
    while (bytes > 0) {
        const ssize_t put = ::pwrite(fd, p, static_cast<std::size_t>(std::min<std::uint64_t>(bytes, 1u << 30)),
                                     static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR) continue;
        // A write of zero bytes is treated as failure, as the loop would otherwise never advance.
        if (put <= 0) return false;
        p += put;
        bytes -= static_cast<std::uint64_t>(put);
        offset += static_cast<std::uint64_t>(put);
    }
    return true;
}

// Accepts a missing file only where nothing should have been written yet, that is, for the first
// shard with query_first = 1. In every other case the length must match exactly, which catches
// batches that were skipped or merged out of order.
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

// Comparing the strings first settles the case where the files do not exist yet and equivalent has
// nothing to compare. For existing files equivalent also recognises links and other spellings of
// one path.
bool same_file(const std::string& a, const std::string& b) {
    if (a == b) return true;
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

struct Candidate {
    float distance;
    std::uint32_t id;
};

}  // namespace

void Vondrel_merge_knn_shard_impl(const ShardMergeRequest& r) {
    // 1. Validation.
    const double nq_value = r.n_queries < 0 ? r.n_vertices : r.n_queries;
    // A negative n_queries stands for a query count equal to n_vertices. All values are checked as
    // doubles before any cast, because converting NaN or an out-of-range double to an integer is
    // undefined.
    const double values[] = {r.query_first, r.shard_first, r.shard_rows, r.n_vertices, nq_value};
    bool valid = true;
    for (double v : values) valid = valid && std::isfinite(v);
    valid = valid && r.query_first >= 1 && r.shard_first >= 1 && r.shard_rows >= 2 && r.n_vertices >= 2 &&
            r.n_vertices <= 2147483647.0 && nq_value >= 1 && nq_value <= 2147483647.0;
    for (double v : values) valid = valid && whole(v);
    // With self matches excluded a vertex has at most n_vertices - 1 neighbours, so 5 vertices
    // allow k up to 4.
    valid = valid && r.k >= 1 && r.k <= r.n_vertices && (!r.exclude_self || r.k < r.n_vertices);
    valid = valid && r.indices_rows == r.distances_rows && r.indices_cols == r.distances_cols &&
            r.indices_rows >= 1 && r.indices_cols >= 1;
    // Positions count from 1 and the last one is included: a shard with shard_first = 11 and 10
    // rows ends at 20. The batch of query rows is bounded in the same way on the next line.
    valid = valid && r.shard_first + r.shard_rows - 1 <= r.n_vertices;
    valid = valid && r.query_first + static_cast<double>(r.indices_rows) - 1 <= nq_value;
    if (!valid) fail("Invalid sharded KNN merge dimensions.");
    const std::uint64_t query_first = static_cast<std::uint64_t>(r.query_first);
    const std::uint64_t shard_first = static_cast<std::uint64_t>(r.shard_first);
    const std::uint64_t shard_rows = static_cast<std::uint64_t>(r.shard_rows);
    const std::uint64_t n_vertices = static_cast<std::uint64_t>(r.n_vertices);
    const std::uint64_t nq = static_cast<std::uint64_t>(nq_value);
    const std::uint64_t k = static_cast<std::uint64_t>(r.k);
    const std::uint64_t nrow = r.indices_rows, ncol = r.indices_cols;
    // Sizes and offsets in 64 bits, within what a stream can address.
    if (nq > kMaxStreamBytes / 4 / k) fail("Invalid sharded KNN merge dimensions.");
    // Ids and distances both take 4 bytes, so one row size and one offset serve both files.
    const std::uint64_t row_bytes = k * 4;

    // Two distinct files: one file holding both would be corrupted.
    if (r.indices_path.empty() || r.distances_path.empty() || same_file(r.indices_path, r.distances_path))
        fail("Cannot open sharded KNN partial files.");

    // 2. Partial files.
    const std::uint64_t expected = r.first_shard ? (query_first - 1) * row_bytes : nq * row_bytes;
    // For the first shard the files must end just before this batch: query_first = 101 and k = 10
    // expect 100 x 40 = 4,000 bytes. For later shards they must hold all nq rows.
    check_shard_partial_size(r.indices_path, expected, r.first_shard);
    check_shard_partial_size(r.distances_path, expected, r.first_shard);

    // The shard result is checked whole before any file is opened, so that a
    // bad result leaves the partial files as they were.
    for (std::uint64_t j = 0; j < ncol; ++j) {
        for (std::uint64_t i = 0; i < nrow; ++i) {
            // The shard's matrices are column-major, and h counts from 1 within the shard, not
            // within the whole graph.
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
    // A block holds at most 10,000 rows and about a million entries: k = 50 gives 10,000 rows, k =
    // 200 gives 5,000, and a k above one million still gives 1.
    std::vector<std::uint32_t> ids(static_cast<std::size_t>(block * k));
    std::vector<float> dists(static_cast<std::size_t>(block * k));
    std::vector<Candidate> candidates;
    // A row offers at most k stored and ncol new candidates, so the vector never has to grow
    // inside the loop.
    candidates.reserve(static_cast<std::size_t>(k + ncol));

    // Rows of the last shard of a full self graph must end full.
    const bool rows_must_be_full = r.exclude_self && shard_first + shard_rows - 1 == n_vertices && nq == n_vertices;

    // 3. Open.
    Fd fi, fd;
    // The first shard creates the files but does not truncate them, since earlier batches of the
    // same shard are already there. It never reads, so write access is enough.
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
        // There is nothing to read for the first shard, so every slot starts empty and the merge
        // below runs unchanged.
        if (r.first_shard) {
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
                // Empty slots are skipped before the distance check, which would refuse their
                // infinity.
                if (id == 0) continue;
                const float d = row_dists[j];
                if (id > n_vertices || (r.exclude_self && id == q) || !std::isfinite(d) || d < 0.0f)
                    fail("Sharded KNN partial row is invalid.");
                candidates.push_back({d + 0.0f, id});
            }
            for (std::uint64_t j = 0; j < ncol; ++j) {
                const int h = r.indices[row + j * nrow];
                const double d = r.distances[row + j * nrow];
                // Turns a position in the shard into one in the graph: shard_first = 11 and h = 3
                // give 13.
                const std::uint64_t g = shard_first + static_cast<std::uint64_t>(h) - 1;
                if (g > n_vertices) fail("Vondrel shard neighbor exceeds the graph.");
                // A query that lies in this shard may find itself. Dropping that match can leave
                // it one candidate fewer than ncol.
                if (r.exclude_self && g == q) continue;
                // +0 for -0, so that equal candidates are identical pairs.
                candidates.push_back({static_cast<float>(d) + 0.0f, static_cast<std::uint32_t>(g)});
            }
            // Each id keeps its smallest distance, then the k best by (distance, id).
            std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
                return a.id < b.id || (a.id == b.id && a.distance < b.distance);
            });
            // unique keeps the first entry of each run of equal ids, which is the nearest one only
            // because of the sort just before.
            candidates.erase(std::unique(candidates.begin(), candidates.end(),
                                         [](const Candidate& a, const Candidate& b) { return a.id == b.id; }),
                             candidates.end());
            // Breaking ties by id makes the order complete, so the kept neighbours do not depend
            // on the order in which candidates were gathered.
            std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
                return a.distance < b.distance || (a.distance == b.distance && a.id < b.id);
            });
            const std::uint64_t kept = std::min<std::uint64_t>(k, candidates.size());
            // Rows may stay short while shards are still to come, so this is enforced only when
            // the shard reaches the last vertex.
            if (rows_must_be_full && kept < k)
                fail("Full KNN row has too few distinct non-self neighbors.");
            // All k slots are rewritten, best first with empty ones at the end. For k = 2, stored
            // (5, 0.3) and (9, 0.7) with a new (11, 0.5) become 5 and 11, and 9 drops out.
            for (std::uint64_t j = 0; j < k; ++j) {
                row_ids[j] = j < kept ? candidates[j].id : 0u;
                row_dists[j] = j < kept ? candidates[j].distance : inf;
            }
        }
        if (!write_all_at(fi.fd, ids.data(), bytes, offset) || !write_all_at(fd.fd, dists.data(), bytes, offset))
            fail("Sharded KNN partial write failed.");
    }

    // 6. Flush to stable storage.
    if (::fdatasync(fi.fd) != 0 || ::fdatasync(fd.fd) != 0 || !fi.close_checked() || !fd.close_checked())
        fail("Sharded KNN partial flush failed.");
}

}  // namespace vondrel
