/*
 * Rewrites a k-neighbour graph stored in arbitrary row order as two files in row order 1..n,
 * keeping only chunks and small partitions in memory. Each input row becomes one record that is
 * appended to the work file covering its row range. Ranges longer than bucket_rows are split again
 * in the same way; short ones are sorted in memory and appended to the outputs. Partitions cover
 * consecutive ranges and are visited in ascending order, so plain appending yields sorted files.
 * Size checks, range checks and the final row check together ensure that each row number occurs
 * exactly once.
 */
#include "filebacked/graph_reorder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "interface/user_interrupt.h"

namespace vondrel {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

constexpr std::size_t kBufferBytes = 65536;
// Bounds the output files open at once. A level closes its partitions before recursing, so the
// bound holds at any depth.
constexpr std::uint64_t kMaxPartitions = 32;
constexpr std::uint64_t kSortPollEvery = 65536;

// Adding the remainder test to the quotient avoids the overflow that a + b - 1 could have. b must
// not be zero; 10 over 4 gives 3.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Rows of part i of a level cut into spans of `span` rows.
std::uint64_t part_rows(std::uint64_t rows, std::uint64_t i, std::uint64_t span) {
    // Rounding the span up can leave trailing parts empty: 33 rows in 32 parts give span 2, so
    // parts 0 to 15 hold 2 rows, part 16 holds 1 and the rest 0. The test below keeps the unsigned
    // subtraction from wrapping for those.
    const std::uint64_t start = i * span;
    if (start >= rows) return 0;
    return std::min(rows - start, span);
}

std::uint32_t load_u32(const char* p) {
    // Copied bytewise, in the machine's own byte order, because the source is a char buffer and
    // not an array of integers.
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

std::uint64_t graph_file_size(const std::string& path) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) fail("Grouped graph file is missing or unreadable.");
    return static_cast<std::uint64_t>(size);
}

// The open files of one level of partitions and their output buffers.
struct PartitionSet {
    // files[i] and buffers[i] belong to the same partition, so both vectors have the same length.
    std::vector<std::ofstream> files;
    std::vector<std::vector<char>> buffers;
};

// Creates base.0, base.1 and so on. The recursion rebuilds these names from the same pattern, and
// a part of partition.3 becomes partition.3.0, so names never collide between levels.
void split_graph_partition(const std::string& base, std::uint64_t parts, PartitionSet& set) {
    set.files.clear();
    set.buffers.clear();
    set.files.resize(parts);
    set.buffers.resize(parts);
    for (std::uint64_t i = 0; i < parts; ++i) {
        set.files[i].open(base + "." + std::to_string(i), std::ios::binary | std::ios::out | std::ios::trunc);
        if (!set.files[i].is_open()) fail("Cannot create graph partition.");
        set.buffers[i].reserve(kBufferBytes);
    }
}

void write_partition_buffer(PartitionSet& set, std::size_t i) {
    std::vector<char>& buffer = set.buffers[i];
    if (!buffer.empty()) set.files[i].write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    buffer.clear();
    // Stream errors persist, so this also reports a failure left by an earlier write to the same
    // file.
    if (!set.files[i]) fail("Grouped graph partition write failed.");
}

void append_to_partition(PartitionSet& set, std::size_t i, const char* bytes, std::size_t count) {
    std::vector<char>& buffer = set.buffers[i];
    buffer.insert(buffer.end(), bytes, bytes + count);
    // The test follows the append, so a record is never cut. With k = 65536 a record has 524292
    // bytes and is written at once.
    if (buffer.size() >= kBufferBytes) write_partition_buffer(set, i);
}

void flush_partition_buffers(PartitionSet& set) {
    for (std::size_t i = 0; i < set.files.size(); ++i) write_partition_buffer(set, i);
}

void close_partitions(PartitionSet& set) {
    for (std::ofstream& f : set.files) {
        // Closing pushes out what the stream itself still buffers, so a full disk may show only
        // here. The buffers above must be flushed first, since clearing them below discards their
        // contents.
        f.close();
        if (!f) fail("Grouped graph partition write failed.");
    }
    set.files.clear();
    set.buffers.clear();
}

// The two outputs and their row buffers.
struct GraphOutputs {
    std::ofstream indices;
    std::ofstream distances;
    std::vector<char> index_buffer;
    std::vector<char> distance_buffer;

    // Writes both buffers together, so that the two files stay at the same row after each
    // successful call.
    void write_buffers(const char* message) {
        if (!index_buffer.empty())
            indices.write(index_buffer.data(), static_cast<std::streamsize>(index_buffer.size()));
        if (!distance_buffer.empty())
            distances.write(distance_buffer.data(), static_cast<std::streamsize>(distance_buffer.size()));
        index_buffer.clear();
        distance_buffer.clear();
        if (!indices || !distances) fail(message);
    }
};

// Sizes fixed for the whole run. bucket_rows is the largest partition sorted in memory, read_rows
// the rows per read; k = 10 gives records of 84 bytes.
struct GraphShape {
    std::uint64_t n;
    std::uint64_t k;
    std::uint64_t bucket_rows;
    std::uint64_t read_rows;
    std::uint64_t record_bytes;  // 4 + 8k
};

// The i-th record (0-based, sorted) must be row base_row + i + 1 with k valid
// neighbours and distances.
void check_sorted_record(const char* record, std::uint64_t expected_row, const GraphShape& g) {
    const std::uint32_t row = load_u32(record);
    // After sorting, any gap or repeat shows as a mismatch: rows 5, 5, 7 where 5, 6, 7 are
    // expected fail at the second record.
    if (row != expected_row) fail("Grouped graph has missing or duplicated row IDs.");
    const char* ids = record + 4;
    const char* dists = record + 4 + 4 * g.k;
    for (std::uint64_t j = 0; j < g.k; ++j) {
        const std::uint32_t v = load_u32(ids + 4 * j);
        float d;
        std::memcpy(&d, dists + 4 * j, 4);
        // A row may not be its own neighbour. NaN and infinite distances fail the isfinite test,
        // while zero is accepted.
        if (v < 1 || v > g.n || v == row || !std::isfinite(d) || d < 0.0f)
            fail("Grouped graph has invalid neighbors.");
    }
}

void sort_partition_in_memory(const std::string& path, std::uint64_t base_row, std::uint64_t rows,
                              const GraphShape& g, GraphOutputs& out) {
    const std::uint64_t size = graph_file_size(path);
    // The byte count proves that the partition holds exactly the expected number of records. An
    // empty range must have an empty file, which passes through the rest without output.
    if (size != rows * g.record_bytes) fail("Grouped graph has missing or duplicated rows.");
    std::vector<char> data(static_cast<std::size_t>(size));
    {
        std::ifstream in(path, std::ios::binary);
        if (!in.is_open() ||
            (size > 0 && !in.read(data.data(), static_cast<std::streamsize>(size))))
            fail("Grouped graph partition read failed.");
    }
    // Row numbers beside a record index: 8 bytes per record.
    std::vector<std::uint32_t> row_of(static_cast<std::size_t>(rows));
    // Only these indices are sorted, so the wide records stay where they were read. 32 bits
    // suffice because n is at most 2^31 - 1.
    std::vector<std::uint32_t> order(static_cast<std::size_t>(rows));
    for (std::uint64_t i = 0; i < rows; ++i) {
        row_of[i] = load_u32(data.data() + i * g.record_bytes);
        order[i] = static_cast<std::uint32_t>(i);
    }
    // The order among equal row numbers does not matter, because the check below rejects any
    // duplicate.
    std::sort(order.begin(), order.end(),
              [&row_of](std::uint32_t a, std::uint32_t b) { return row_of[a] < row_of[b]; });
    const std::size_t row_bytes = static_cast<std::size_t>(4 * g.k);
    for (std::uint64_t i = 0; i < rows; ++i) {
        if (i % kSortPollEvery == 0) poll_user_interrupt();
        const char* record = data.data() + static_cast<std::uint64_t>(order[i]) * g.record_bytes;
        // Checked before the copy, so an invalid record never enters the output buffers.
        check_sorted_record(record, base_row + i + 1, g);
        out.index_buffer.insert(out.index_buffer.end(), record + 4, record + 4 + row_bytes);
        out.distance_buffer.insert(out.distance_buffer.end(), record + 4 + row_bytes, record + 4 + 2 * row_bytes);
        // Testing one buffer is enough: both grow by 4k bytes per row and are emptied together.
        if (out.index_buffer.size() >= kBufferBytes) out.write_buffers("Reordered graph output write failed.");
    }
    out.write_buffers("Reordered graph output write failed.");
    std::error_code ec;
    fs::remove(path, ec);  // the work tree goes at the end in any case
}

// Handles the rows base_row + 1 to base_row + rows. A split has at least two rows and two parts,
// so each part is shorter than its parent and the recursion ends.
void reorder_graph_partition(const std::string& path, std::uint64_t base_row, std::uint64_t rows,
                             const GraphShape& g, GraphOutputs& out) {
    if (rows <= g.bucket_rows) {
        sort_partition_in_memory(path, base_row, rows, g, out);
        return;
    }
    const std::uint64_t size = graph_file_size(path);
    if (size != rows * g.record_bytes) fail("Grouped graph partition has missing or duplicated rows.");
    // With 1000000 rows and bucket_rows 1000, the first level has 32 parts of 31250 rows. Each of
    // those splits into 32 parts with span 977, which are short enough to sort.
    const std::uint64_t parts = std::min(ceil_div(rows, g.bucket_rows), kMaxPartitions);
    const std::uint64_t span = ceil_div(rows, parts);
    {
        // This block ends before the removal and the recursion, so the input is closed and the
        // buffers are freed first; neither accumulates with depth.
        PartitionSet set;
        split_graph_partition(path, parts, set);
        std::ifstream in(path, std::ios::binary);
        if (!in.is_open()) fail("Grouped graph partition read failed.");
        // Capped at the partition's own rows, so a large read_rows does not allocate more than the
        // partition needs.
        std::vector<char> chunk(static_cast<std::size_t>(std::min(g.read_rows, rows) * g.record_bytes));
        for (std::uint64_t done = 0; done < rows;) {
            poll_user_interrupt();
            const std::uint64_t m = std::min(g.read_rows, rows - done);
            if (!in.read(chunk.data(), static_cast<std::streamsize>(m * g.record_bytes)))
                fail("Grouped graph partition read failed.");
            for (std::uint64_t r = 0; r < m; ++r) {
                const char* record = chunk.data() + r * g.record_bytes;
                const std::uint64_t u = load_u32(record);
                // Must precede the division: it keeps the subtraction from wrapping and the part
                // number in bounds. With base_row 50, rows 50 and span 25, row 76 goes to part (76
                // - 50 - 1) / 25 = 1.
                if (u <= base_row || u > base_row + rows) fail("Grouped graph row ID is outside its partition.");
                append_to_partition(set, static_cast<std::size_t>((u - base_row - 1) / span), record,
                                    static_cast<std::size_t>(g.record_bytes));
            }
            done += m;
        }
        flush_partition_buffers(set);
        close_partitions(set);
    }
    // Its records now live in the parts, so removing the parent before descending keeps disk use
    // from growing by a copy per level.
    fs::remove(path);  // a failure here is the file system's own error
    // Ascending j is what puts the output in row order. A duplicate that reached a part makes that
    // part's size wrong and is caught there.
    for (std::uint64_t j = 0; j < parts; ++j)
        reorder_graph_partition(path + "." + std::to_string(j), base_row + j * span, part_rows(rows, j, span), g,
                                out);
}

// True when the marker is a regular file (not a link), whatever it holds.
bool marker_is_regular(const fs::path& work) {
    std::error_code ec;
    return fs::symlink_status(work / kReorderMarkerName, ec).type() == fs::file_type::regular && !ec;
}

// Refuses a work tree left behind unless restarting over one that holds the
// marker; the tree must be a real directory (never a link).
void clear_old_work(const fs::path& work, bool restart_work) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(work, ec);
    // Tested before ec, since a missing path may also set the error code and is the normal case
    // here.
    if (st.type() == fs::file_type::not_found) return;
    if (ec) throw fs::filesystem_error("cannot query the reorder work directory", work, ec);
    if (!restart_work || st.type() != fs::file_type::directory || !marker_is_regular(work))
        fail("Grouped graph reorder work exists; inspect it before retry.");
    fs::remove_all(work);
}

// Removes this call's work tree on every exit; errors are ignored.
struct WorkTreeCleanup {
    // Holds the directory to delete, so create it only for a tree this call made.
    fs::path work;
    ~WorkTreeCleanup() {
        std::error_code ec;
        fs::remove_all(work, ec);
    }
};

bool same_file(const std::string& a, const std::string& b) {
    // The text comparison covers outputs that do not exist yet, for which equivalent reports an
    // error. The call below catches links and different spellings of an existing file.
    if (a == b) return true;
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

}  // namespace

void reorder_posting_graph_impl(const GraphReorderRequest& r) {
    // 1. Dimensions.
    const double nv = r.n_vertices;
    // These limits make the later arithmetic fit: row numbers fit 32 bits, and n * k * 4 stays
    // below 2^50. k must be less than n because a row has at most n - 1 other rows as neighbours.
    if (!std::isfinite(nv) || nv < 2 || nv > 2147483647.0 || nv != std::floor(nv) || r.k < 1 || r.k >= nv ||
        r.k > 65536 || r.bucket_rows < 1 || r.read_rows < 1)
        fail("Invalid grouped graph dimensions.");
    GraphShape g;
    g.n = static_cast<std::uint64_t>(nv);
    g.k = static_cast<std::uint64_t>(r.k);
    g.bucket_rows = static_cast<std::uint64_t>(r.bucket_rows);
    g.read_rows = static_cast<std::uint64_t>(r.read_rows);
    g.record_bytes = 4 + 8 * g.k;

    // 2. Input sizes.
    std::error_code ec;
    const std::uintmax_t ids_size = fs::file_size(r.posting_ids_path, ec);
    if (ec) fail("Grouped graph file is missing or unreadable.");
    if (ids_size != g.n * 4) fail("Grouped graph input files have incorrect byte counts.");
    if (graph_file_size(r.grouped_indices_path) != g.n * g.k * 4)
        fail("Grouped graph input files have incorrect byte counts.");
    if (graph_file_size(r.grouped_distances_path) != g.n * g.k * 4)
        fail("Grouped graph input files have incorrect byte counts.");

    // Outputs: two distinct names, neither of them an input, before anything
    // is created (a truncated output must never be an input or the other output).
    const std::string& out_i = r.output_indices_path;
    const std::string& out_d = r.output_distances_path;
    if (out_i.empty() || out_d.empty() || same_file(out_i, out_d)) fail("Cannot create reordered graph outputs.");
    for (const std::string* input : {&r.posting_ids_path, &r.grouped_indices_path, &r.grouped_distances_path})
        if (same_file(out_i, *input) || same_file(out_d, *input)) fail("Cannot create reordered graph outputs.");

    // 3. Work directory.
    const fs::path work(out_i + kReorderWorkSuffix);
    clear_old_work(work, r.restart_work);
    const bool created = fs::create_directory(work, ec);
    if (ec && ec != std::errc::file_exists) throw fs::filesystem_error("cannot create directory", work, ec);
    // create_directory returns false without an error when the directory already exists, for
    // instance when another run made it after the check above. Such a tree is not taken over.
    if (!created) fail("Cannot create grouped graph reorder work directory.");
    // Set up only after this call created the directory, so a refused tree is left alone. Being
    // declared before the output and partition streams, it is destroyed after they have closed.
    WorkTreeCleanup cleanup{work};

    // 4. Marker (a failed write only means a later restart will not clear it).
    {
        std::ofstream marker(work / kReorderMarkerName, std::ios::binary | std::ios::trunc);
        marker.write(kReorderMarkerText, static_cast<std::streamsize>(std::strlen(kReorderMarkerText)));
    }

    // 5. Top-level partitions.
    const std::uint64_t parts = std::min(ceil_div(g.n, g.bucket_rows), kMaxPartitions);
    // The same split as in the recursion, with base row 0.
    const std::uint64_t span = ceil_div(g.n, parts);
    const std::string base = (work / "partition").string();
    {
        // The block closes the partitions and inputs before anything is read back.
        PartitionSet set;
        split_graph_partition(base, parts, set);

        // 6. Inputs.
        std::ifstream ids_in(r.posting_ids_path, std::ios::binary);
        std::ifstream idx_in(r.grouped_indices_path, std::ios::binary);
        std::ifstream dist_in(r.grouped_distances_path, std::ios::binary);
        if (!ids_in.is_open() || !idx_in.is_open() || !dist_in.is_open()) fail("Cannot open grouped graph inputs.");

        // 7. Distribution pass.
        const std::uint64_t chunk_rows = std::min(g.read_rows, g.n);
        const std::size_t row_bytes = static_cast<std::size_t>(4 * g.k);
        std::vector<char> ids(static_cast<std::size_t>(chunk_rows * 4));
        std::vector<char> idx(static_cast<std::size_t>(chunk_rows * row_bytes));
        std::vector<char> dist(static_cast<std::size_t>(chunk_rows * row_bytes));
        std::vector<char> record(static_cast<std::size_t>(g.record_bytes));
        for (std::uint64_t c = 0; c < g.n; c += g.read_rows) {
            poll_user_interrupt();
            // The last chunk may be short: 10 rows with read_rows 4 are read as 4, 4 and 2.
            const std::uint64_t m = std::min(g.read_rows, g.n - c);
            // The three files advance in step, so entry i of each buffer describes the same row.
            const bool ok = ids_in.read(ids.data(), static_cast<std::streamsize>(m * 4)) &&
                            idx_in.read(idx.data(), static_cast<std::streamsize>(m * row_bytes)) &&
                            dist_in.read(dist.data(), static_cast<std::streamsize>(m * row_bytes));
            if (!ok) fail("Grouped graph input read failed.");
            for (std::uint64_t i = 0; i < m; ++i) {
                const std::uint64_t u = load_u32(ids.data() + 4 * i);
                if (u < 1 || u > g.n) fail("Grouped graph has an invalid row ID.");
                // Row number, neighbours, then distances: the sorting step relies on this layout
                // when it slices the record.
                std::memcpy(record.data(), ids.data() + 4 * i, 4);
                std::memcpy(record.data() + 4, idx.data() + i * row_bytes, row_bytes);
                std::memcpy(record.data() + 4 + row_bytes, dist.data() + i * row_bytes, row_bytes);
                append_to_partition(set, static_cast<std::size_t>((u - 1) / span), record.data(), record.size());
            }
        }

        // 8. Flush and close.
        flush_partition_buffers(set);
        close_partitions(set);
    }

    // 9. Outputs. A failure from here on leaves them partly written.
    GraphOutputs out;
    // Opened only after the distribution pass, so an invalid row ID found there leaves existing
    // outputs untouched. The second is opened only if the first succeeded, so it is not truncated
    // in vain.
    out.indices.open(out_i, std::ios::binary | std::ios::out | std::ios::trunc);
    if (out.indices.is_open()) out.distances.open(out_d, std::ios::binary | std::ios::out | std::ios::trunc);
    if (!out.indices.is_open() || !out.distances.is_open()) fail("Cannot create reordered graph outputs.");
    // A buffer is below the threshold before each append, so room for one more row avoids
    // reallocation.
    out.index_buffer.reserve(kBufferBytes + static_cast<std::size_t>(4 * g.k));
    out.distance_buffer.reserve(kBufferBytes + static_cast<std::size_t>(4 * g.k));

    // 10. Partitions in row order, depth first.
    for (std::uint64_t i = 0; i < parts; ++i)
        reorder_graph_partition(base + "." + std::to_string(i), i * span, part_rows(g.n, i, span), g, out);

    // 11. Flush and close.
    out.indices.flush();
    out.distances.flush();
    if (!out.indices || !out.distances) fail("Reordered graph output flush failed.");
    out.indices.close();
    out.distances.close();
    // Checked again because closing can itself fail; a normal return means both streams closed
    // without error.
    if (!out.indices || !out.distances) fail("Reordered graph output flush failed.");
}

}  // namespace vondrel
