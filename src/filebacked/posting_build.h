// The posting-list build: two passes over a row source (count, then write)
// that regroup its rows by nearest centre into three files, with durable
// checkpoints handed to the caller and resumption from one of them. Plain
// C++: reading rows, printing, interrupt polls and checkpoint delivery come
// in as hooks from the native callable.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vondrel {
namespace posting {

struct BuildHooks {
    // Visible rows [start, start + count) as row-major floats into out.
    std::function<void(std::uint64_t start, std::uint64_t count, float* out)> read_rows;
    // One progress line, newline included, to the console's output stream.
    std::function<void(const std::string& line)> print;
    std::function<void()> poll_interrupt;
    // Hands a checkpoint to the caller; `first` marks the one before the
    // write pass of a fresh build (completed rows given as the integer 0).
    // A callback that is not a function fails here, when a call is due.
    std::function<void(std::uint64_t completed_rows, bool first, const std::vector<std::uint64_t>& counts,
                       const std::vector<std::uint64_t>& positions)> checkpoint;
    // The exact nonnegative count of a checkpoint value, or its error.
    std::function<std::uint64_t(double value, const std::string& name)> exact_count;
    // Elements of the resume state, not yet checked; each is read only when
    // the build reaches it (a missing one fails there).
    std::function<std::vector<double>()> resume_counts;
    std::function<double()> resume_completed_rows;
    std::function<std::vector<double>()> resume_positions;
};

struct BuildRequest {
    std::uint64_t rows = 0;  // N: rows the input descriptor covers
    std::uint64_t cols = 0;  // D
    const double* centers = nullptr;  // L x centre_cols, column-major
    std::uint64_t center_rows = 0;
    std::uint64_t center_cols = 0;
    std::string prefix;
    int chunk_rows = 0;
    int workers = 0;
    int checkpoint_every = 0;
    bool has_callback = false;
    bool resumed = false;  // a resume state is given (read through the hooks)
};

struct BuildResult {
    std::vector<std::uint64_t> counts;
    std::vector<std::uint64_t> offsets;
};

// The three output names and their partial names.
struct PostingNames {
    std::string final_name[3];
    std::string part_name[3];
    explicit PostingNames(const std::string& prefix);
};
enum PostingFile : int { kFeatures = 0, kIds = 1, kOffsets = 2 };

BuildResult posting_build(const BuildRequest& request, const BuildHooks& hooks);

// Offsets of lists with the given counts: L + 1 entries from 0.
std::vector<std::uint64_t> offsets_from_counts(const std::vector<std::uint64_t>& counts);
// The progress rule: prints when the percentage reaches the threshold or the
// pass is done, then moves the threshold 10 points past the percentage.
void report_posting_progress(const std::string& step, std::uint64_t done, std::uint64_t total,
                             int& threshold, const std::function<void(const std::string&)>& print);
// A finished build's output: exactly one of the final and partial name, of
// the given size.
void check_completed_posting_output(const std::string& final_name, const std::string& part_name,
                                    std::uint64_t bytes);

}  // namespace posting
}  // namespace vondrel
