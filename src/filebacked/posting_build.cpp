/*
 * Regroups the rows of a source by nearest centre into a features file, an ID file and an offsets
 * file. A fresh posting_build counts the rows of each list, turns the counts into offsets, then
 * reads and labels the rows again and writes each at its list's next position. A resumed build
 * takes counts and positions from the checkpoint instead of the count pass, and one whose rows are
 * complete goes to finish_completed_build, which verifies and publishes. Outputs keep their
 * partial names until the lists are full, and data is synced before a checkpoint is handed out.
 */
#include "filebacked/posting_build.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "filebacked/nearest_center.h"
#include "filebacked/posting_output_file.h"

namespace vondrel {
namespace posting {

namespace {

using u64 = std::uint64_t;

// Byte counts below this bound also fit a signed 64-bit integer, so the later cast of the expected
// sizes to std::int64_t keeps their value.
constexpr u64 kValueLimit = u64(1) << 62;

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// a * b when it stays below 2^62, else the byte-count error.
u64 checked_product(u64 a, u64 b) {
    // Dividing the limit avoids forming a product that could wrap. With a = 4 the largest accepted
    // b is 2^60 - 1, because 4 * 2^60 is already 2^62.
    if (a != 0 && b > (kValueLimit - 1) / a) fail("Posting byte count exceeds native limits.");
    return a * b;
}

// Writes the partial offsets file. On resumption a stale or torn one left by
// an earlier run is replaced: it is derived from the checkpoint's counts.
// The file grows as it is written (no reservation), so a write cut off by a
// stop leaves a prefix of the offsets, never a full-size file of zeros.
void write_offsets_file(const std::string& part, const std::vector<u64>& offsets, bool resumed) {
    // Creation is exclusive and fails on an existing name, so the old file has to go first. A
    // fresh build leaves the name alone and lets create fail.
    if (resumed && name_exists(part)) remove_name(part);
    const u64 bytes = offsets.size() * sizeof(u64);
    OutputFile out;
    if (!out.create(part, 0)) fail("Cannot write posting offsets.");
    // The sync comes before the close because it needs the open descriptor, and the first step
    // that fails skips the rest.
    if (!out.write_at(0, offsets.data(), bytes) || !out.sync_data() || !out.close())
        fail("Cannot write posting offsets.");
}

std::string percent_line(const std::string& step, int percent) {
    return "  " + step + ": " + std::to_string(percent) + "%\n";
}

}  // namespace

// The array indexes follow PostingFile, which lets the loops over 0 to 2 here and in the build
// address the same file in both arrays.
PostingNames::PostingNames(const std::string& prefix) {
    final_name[kFeatures] = prefix + ".features.f32";
    final_name[kIds] = prefix + ".ids.u32";
    final_name[kOffsets] = prefix + ".offsets.u64";
    for (int f = 0; f < 3; ++f) part_name[f] = final_name[f] + ".part";
}

// List c owns the rows [offsets[c], offsets[c + 1]). Counts {2, 0, 3} give {0, 2, 2, 5}, so an
// empty list has two equal offsets and the last entry is the total.
std::vector<u64> offsets_from_counts(const std::vector<u64>& counts) {
    std::vector<u64> offsets(counts.size() + 1, 0);
    for (std::size_t c = 0; c < counts.size(); ++c) {
        // The counts may come from a resume state, so the sum is tested before the addition that
        // could wrap.
        if (counts[c] > std::numeric_limits<u64>::max() - offsets[c]) fail("Posting counts do not cover the source.");
        offsets[c + 1] = offsets[c] + counts[c];
    }
    return offsets;
}

// The threshold lives with the caller, who sets it back to 10 before each pass. At 10, a chunk
// ending at 7% prints nothing and one ending at 13% prints and moves it to 23.
void report_posting_progress(const std::string& step, u64 done, u64 total, int& threshold,
                             const std::function<void(const std::string&)>& print) {
    // An empty total counts as 100%, which avoids dividing by zero.
    const double ratio = total == 0 ? 100.0 : static_cast<double>(done) * 100.0 / static_cast<double>(total);
    // The cast truncates, so 99.9% shows as 99 and 100 appears only at the end.
    const int percent = static_cast<int>(ratio);
    if (percent >= threshold || done == total) {
        if (print) print(percent_line(step, percent));
        threshold = percent + 10;
    }
}

void check_completed_posting_output(const std::string& final_name, const std::string& part_name, u64 bytes) {
    const bool has_final = name_exists(final_name), has_part = name_exists(part_name);
    // Equal flags mean that both names exist or neither does; in both cases there is no single
    // file to take as the output.
    if (has_final == has_part) fail("Completed posting output has missing or duplicate files.");
    const std::int64_t size = regular_file_size(has_final ? final_name : part_name);
    if (size < 0 || static_cast<u64>(size) != bytes) fail("Completed posting output has an invalid byte count.");
}

namespace {

// Renames the remaining partial files, in file order, then makes the renames
// durable. Each partial file is on stable storage before it is renamed.
void publish(const PostingNames& names) {
    for (int f = 0; f < 3; ++f) {
        // A final name that already exists was renamed by an earlier run that stopped partway
        // through publishing, so this loop picks up where that one ended.
        if (name_exists(names.final_name[f])) continue;
        if (!sync_existing_file(names.part_name[f])) {
            if (f == kOffsets) fail("Cannot write posting offsets.");
            fail("Posting output write failed.");
        }
        // The offsets file has the highest index, so the features and IDs already have their final
        // names when it gets its own.
        rename_without_replacing(names.part_name[f], names.final_name[f]);
    }
    // The three names share one prefix and therefore one directory, so a single sync covers all
    // the renames.
    sync_parent_directory(names.final_name[kFeatures]);
}

// Completes a build whose checkpoint covers all rows, without reading the source. It may be
// repeated after a stop at any step, since each output is accepted under its partial or its final
// name.
BuildResult finish_completed_build(const PostingNames& names, const std::vector<u64>& counts,
                                   const std::vector<u64>& offsets, u64 feature_bytes, u64 id_bytes,
                                   const BuildHooks& hooks) {
    const std::size_t L = counts.size();
    const std::vector<double> positions = hooks.resume_positions();
    if (positions.size() != L) fail("Posting checkpoint position is invalid.");
    for (std::size_t c = 0; c < L; ++c) {
        const u64 p = hooks.exact_count(positions[c], "Posting position");
        // When all rows are written, the next position of a list is its end. Counts {2, 0, 3} need
        // positions {2, 2, 5}.
        if (p != offsets[c + 1]) fail("Posting checkpoint positions disagree with completed rows.");
    }
    check_completed_posting_output(names.final_name[kFeatures], names.part_name[kFeatures], feature_bytes);
    check_completed_posting_output(names.final_name[kIds], names.part_name[kIds], id_bytes);

    const u64 offset_bytes = offsets.size() * sizeof(u64);
    const std::string& final_offsets = names.final_name[kOffsets];
    const std::string& part_offsets = names.part_name[kOffsets];
    const bool has_final = name_exists(final_offsets), has_part = name_exists(part_offsets);
    if (has_final && has_part) fail("Completed posting output has missing or duplicate files.");
    if (has_final) {
        // A finished offsets file must be this checkpoint's.
        const std::int64_t size = regular_file_size(final_offsets);
        if (size < 0 || static_cast<u64>(size) != offset_bytes)
            fail("Completed posting output has an invalid byte count.");
        std::vector<u64> stored(offsets.size());
        if (!read_regular_file(final_offsets, offset_bytes, stored.data()) ||
            std::memcmp(stored.data(), offsets.data(), offset_bytes) != 0)
            fail("Completed posting offsets disagree with checkpoint.");
    } else if (!has_part) {
        // The earlier run stopped after its last data checkpoint but before it created the offsets
        // file, so there is nothing to remove first.
        write_offsets_file(part_offsets, offsets, false);
    } else {
        // A partial offsets file must be this checkpoint's. One cut off by a
        // stop while it was written (a shorter prefix of exactly these bytes)
        // is written again; any other content is refused.
        const std::int64_t size = regular_file_size(part_offsets);
        // A file longer than the table cannot be a prefix of it. Rejecting it here also keeps the
        // read below within the buffer.
        if (size < 0 || static_cast<u64>(size) > offset_bytes)
            fail("Completed posting output has an invalid byte count.");
        const u64 stored_bytes = static_cast<u64>(size);
        std::vector<u64> stored(offsets.size(), 0);
        const bool same = read_regular_file(part_offsets, stored_bytes, stored.data()) &&
                          std::memcmp(stored.data(), offsets.data(), static_cast<std::size_t>(stored_bytes)) == 0;
        // With 4 lists the table has 5 entries, or 40 bytes. A 40-byte file must match completely
        // and is kept, while a 16-byte file must hold the first two offsets and is then rewritten.
        if (stored_bytes == offset_bytes) {
            if (!same) fail("Completed posting offsets disagree with checkpoint.");
        } else {
            if (!same) fail("Completed posting output has an invalid byte count.");
            write_offsets_file(part_offsets, offsets, true);
        }
    }
    publish(names);
    return BuildResult{counts, offsets};
}

}  // namespace

// Checks the controls, centres and existing names before creating any file, so a bad request
// leaves the disk as it was. Errors are thrown; the result is returned only after the files have
// been published.
BuildResult posting_build(const BuildRequest& rq, const BuildHooks& hooks) {
    const u64 N = rq.rows, D = rq.cols, L = rq.center_rows;
    const bool checkpoints_asked = rq.checkpoint_every > 0;
    // The row bound lets one-based row IDs fit in 32 bits, and it keeps the counts exact when they
    // travel as doubles.
    bool controls_ok = N <= 2147483647ULL && rq.center_cols == D && L >= 2 && L <= 65536 &&
                       rq.chunk_rows >= 1 && rq.workers >= 1 && rq.checkpoint_every >= 0;
    if (controls_ok) {
        // A callback and a positive checkpoint interval must come together, and resuming needs
        // both. The modulo by checkpoint_every in the write pass relies on this.
        controls_ok = checkpoints_asked ? rq.has_callback : (!rq.has_callback && !rq.resumed);
    }
    if (!controls_ok) fail("Posting dimensions or controls are invalid.");

    // Centres as row-major floats.
    std::vector<float> centers(static_cast<std::size_t>(checked_product(L, D)));
    const double float_max = static_cast<double>(std::numeric_limits<float>::max());
    for (u64 c = 0; c < L; ++c) {
        for (u64 j = 0; j < D; ++j) {
            // The source is column-major and the copy row-major. With L = 3 and D = 4, centre 1 in
            // column 2 is read from index 7 and stored at index 6.
            const double v = rq.centers[c + j * L];
            // Comparing this way round also rejects NaN, for which every ordered comparison is
            // false. Doubles beyond the float range fail before the narrowing cast.
            if (!(std::fabs(v) <= float_max)) fail("Posting centers must be finite float32 values.");
            centers[c * D + j] = static_cast<float>(v);
        }
    }
    // The set is built from a pointer into centers, which stays in scope and unchanged for the
    // whole build.
    const CenterSet center_set(centers.data(), L, D);

    const PostingNames names(rq.prefix);
    const u64 K = std::min<u64>(N, static_cast<u64>(rq.chunk_rows));
    const std::size_t chunk_values = static_cast<std::size_t>(checked_product(K, D));
    std::vector<float> rows(chunk_values), grouped(chunk_values);
    std::vector<std::uint32_t> labels(K), grouped_ids(K);
    std::vector<u64> counts(L, 0), chunk_count(L), chunk_start(L);

    const bool resumed = rq.resumed;
    u64 completed = 0;
    if (resumed) {
        const std::vector<double> resume_counts = hooks.resume_counts();
        if (resume_counts.size() != L) fail("Posting checkpoint count length is invalid.");
        // Resume values arrive as doubles, and exact_count turns each into an integer or raises an
        // error that carries the given name.
        completed = hooks.exact_count(hooks.resume_completed_rows(), "Posting completed rows");
        for (u64 c = 0; c < L; ++c) counts[c] = hooks.exact_count(resume_counts[c], "Posting count");
    }

    const bool finishing = resumed && completed == N;
    // Final names are tolerated only when finishing, since publishing may have stopped between
    // renames. Partial names are expected on resumption but refused for a fresh build, which would
    // otherwise collide with another build's data.
    for (int f = 0; f < 3; ++f) {
        if (name_exists(names.final_name[f])) {
            if (!finishing) fail("Posting output or partial file already exists.");
        } else if (!resumed && name_exists(names.part_name[f])) {
            fail("Posting output or partial file already exists.");
        }
    }

    int threshold = 10;
    if (!resumed) {
        for (u64 done = 0; done < N; done += K) {
            const u64 n = std::min(K, N - done);
            hooks.read_rows(done, n, rows.data());
            // The write pass repeats this assignment instead of storing a label for every row. Its
            // labels must agree with these counts, which the range checks in that pass enforce.
            assign_nearest_centers(center_set, rows.data(), static_cast<std::size_t>(n), labels.data(), rq.workers);
            for (u64 i = 0; i < n; ++i) ++counts[labels[i]];
            report_posting_progress("Posting count pass", done + n, N, threshold, hooks.print);
            hooks.poll_interrupt();
        }
    }

    const std::vector<u64> offsets = offsets_from_counts(counts);
    // On resumption this also refuses counts taken from a source with a different number of rows.
    if (offsets[L] != N) fail("Posting counts do not cover the source.");
    const u64 feature_bytes = checked_product(checked_product(N, D), 4);
    const u64 id_bytes = checked_product(N, 4);

    if (finishing) return finish_completed_build(names, counts, offsets, feature_bytes, id_bytes, hooks);

    // From here on nothing is removed on failure: the data partial files
    // stay for the caller to resume from or to inspect.
    OutputFile features, ids;
    if (!resumed) {
        if (!features.create(names.part_name[kFeatures], feature_bytes)) {
            if (errno == EEXIST) fail("Posting output or partial file already exists.");
            fail("Cannot open posting outputs.");
        }
        if (!ids.create(names.part_name[kIds], id_bytes)) {
            if (errno == EEXIST) fail("Posting output or partial file already exists.");
            fail("Cannot open posting outputs.");
        }
        // Makes the new names durable before the first checkpoint can refer to them. The ID file
        // lies in the same directory.
        sync_parent_directory(names.part_name[kFeatures]);
    } else {
        // Both files get their full size at creation, so they must have it however few rows the
        // checkpoint covers.
        if (regular_file_size(names.part_name[kFeatures]) != static_cast<std::int64_t>(feature_bytes) ||
            regular_file_size(names.part_name[kIds]) != static_cast<std::int64_t>(id_bytes))
            fail("Posting partial files disagree with checkpoint.");
        if (!features.open_existing(names.part_name[kFeatures]) || !ids.open_existing(names.part_name[kIds]))
            fail("Cannot open posting outputs.");
    }

    // The next row slot to write in each list, starting at the beginning of its range. The final
    // offset is dropped because it starts no list.
    std::vector<u64> positions(offsets.begin(), offsets.end() - 1);
    bool checkpoints = false;
    if (resumed) {
        const std::vector<double> resume_positions = hooks.resume_positions();
        // Checkpoints before the end fall on chunk boundaries, and the resumed chunk size must
        // divide the completed rows. With 300 rows done, chunks of 150 are accepted and chunks of
        // 200 refused.
        if (resume_positions.size() != L || completed > N || (completed < N && completed % K != 0))
            fail("Posting checkpoint position is invalid.");
        u64 written = 0;
        for (u64 c = 0; c < L; ++c) {
            const u64 p = hooks.exact_count(resume_positions[c], "Posting position");
            if (p < offsets[c] || p > offsets[c + 1]) fail("Posting checkpoint position is invalid.");
            positions[c] = p;
            // Adds up the rows already placed. Offsets {0, 2, 5} with positions {1, 4} give 1 + 2
            // = 3, which must equal the completed rows.
            written += p - offsets[c];
        }
        if (written != completed) fail("Posting checkpoint positions disagree with completed rows.");
        checkpoints = true;
    } else if (checkpoints_asked) {
        // The sync precedes the callback so that a stored checkpoint never describes data that is
        // not yet on stable storage.
        if (!features.sync_data() || !ids.sync_data()) fail("Cannot flush posting checkpoint outputs.");
        // This first checkpoint preserves the counts, so a stop early in the write pass does not
        // cost another count pass.
        hooks.checkpoint(0, true, counts, positions);
        checkpoints = true;
    }

    u64 q = completed / K + 1;
    threshold = 10;
    // Chunks written after the last checkpoint are processed again on resumption. They start from
    // its recorded positions and so overwrite the same slots.
    for (u64 done = completed; done < N; done += K, ++q) {
        const u64 n = std::min(K, N - done);
        hooks.read_rows(done, n, rows.data());
        assign_nearest_centers(center_set, rows.data(), static_cast<std::size_t>(n), labels.data(), rq.workers);
        // A stable counting sort groups the chunk by list, so each list needs one write per file.
        // Labels {1, 0, 1} give counts {1, 2} and starts {0, 1}, and the rows move to slots 1, 0
        // and 2.
        std::fill(chunk_count.begin(), chunk_count.end(), 0);
        for (u64 i = 0; i < n; ++i) ++chunk_count[labels[i]];
        u64 start = 0;
        for (u64 c = 0; c < L; ++c) {
            chunk_start[c] = start;
            start += chunk_count[c];
        }
        for (u64 i = 0; i < n; ++i) {
            const u64 slot = chunk_start[labels[i]]++;
            std::memcpy(grouped.data() + slot * D, rows.data() + i * D, static_cast<std::size_t>(D) * sizeof(float));
            // IDs are one-based source row numbers, and the chunk's own offset is included.
            grouped_ids[slot] = static_cast<std::uint32_t>(done + i + 1);
        }
        // Every list's rows must fit in its own range before anything is
        // written: other centres or another build's checkpoint never reach
        // rows a checkpoint covers.
        for (u64 c = 0; c < L; ++c)
            if (chunk_count[c] > offsets[c + 1] - positions[c]) fail("Posting write counts do not match offsets.");
        // Start of the current list's rows in the grouped buffers, which hold the lists in
        // ascending order without gaps.
        u64 slot = 0;
        for (u64 c = 0; c < L; ++c) {
            const u64 k = chunk_count[c];
            if (k == 0) continue;
            const u64 fbytes = checked_product(checked_product(k, D), 4);
            // Positions count rows, not bytes. Position 5 with D = 3 is byte 60 in the features
            // file and byte 20 in the ID file.
            const u64 foffset = checked_product(checked_product(positions[c], D), 4);
            const u64 ibytes = checked_product(k, 4);
            const u64 ioffset = checked_product(positions[c], 4);
            if (!features.write_at(foffset, grouped.data() + slot * D, fbytes) ||
                !ids.write_at(ioffset, grouped_ids.data() + slot, ibytes))
                fail("Posting output write failed.");
            // Advances only after both writes succeeded, so the positions passed to a checkpoint
            // cover rows present in both files.
            positions[c] += k;
            slot += k;
        }
        report_posting_progress("Posting write pass", done + n, N, threshold, hooks.print);
        // The chunk number q is counted from the start of the source, also after resumption. With
        // an interval of 3, checkpoints follow chunks 3, 6 and so on, plus the last chunk.
        if (checkpoints && (q % static_cast<u64>(rq.checkpoint_every) == 0 || done + n == N)) {
            if (!features.sync_data() || !ids.sync_data()) fail("Cannot flush posting checkpoint outputs.");
            hooks.checkpoint(done + n, false, counts, positions);
        }
        // Polling after the checkpoint means an interrupt cannot drop one that was due for this
        // chunk.
        hooks.poll_interrupt();
    }

    // Each list must end exactly where the next begins, or its range would still contain reserved
    // zero rows.
    for (u64 c = 0; c < L; ++c)
        if (positions[c] != offsets[c + 1]) fail("Posting write counts do not match offsets.");
    // Closing is checked too, because an error reported there must stop the build before any file
    // gets its final name.
    if (!features.sync_data() || !ids.sync_data() || !features.close() || !ids.close())
        fail("Posting output write failed.");
    write_offsets_file(names.part_name[kOffsets], offsets, resumed);
    publish(names);
    return BuildResult{counts, offsets};
}

}  // namespace posting
}  // namespace vondrel
