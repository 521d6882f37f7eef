// Posting search: every query probes the lists of its nearest centres and
// gets its k nearest rows among them. The scan is list-major: each probed
// list is read once, block by block in list order, and every block is scored
// against all queries that probe its list. Plain C++; printing and interrupt
// polls come in as hooks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vondrel {
namespace posting {

// Reads and checks an offsets file of L + 1 entries over N rows.
std::vector<std::uint64_t> read_posting_offsets(const std::string& path, std::uint64_t lists,
                                                std::uint64_t rows);

struct SearchRequest {
    std::string features_path;
    std::string ids_path;
    std::vector<std::uint64_t> offsets;  // L + 1 entries
    const float* centers = nullptr;      // L x D, row-major
    std::uint64_t lists = 0;             // L
    std::uint64_t cols = 0;              // D
    const float* queries = nullptr;      // count x D, row-major
    const std::uint32_t* query_ids = nullptr;
    std::uint64_t count = 0;
    std::uint64_t k = 0;
    std::uint64_t nprobe = 0;
    std::uint64_t block_rows = 0;
    std::uint64_t posting_rows = 0;
    int workers = 1;
    bool exclude_self = false;
    bool verbose = false;
};

struct SearchHooks {
    std::function<void(const std::string& line)> print;
    std::function<void()> poll_interrupt;
};

struct SearchResult {
    std::vector<std::uint32_t> ids;  // count x k, row-major, best first
    std::vector<double> distances;   // Euclidean
    std::vector<double> candidates;  // per query
    std::uint64_t rows_read = 0;     // total length of the lists read
    std::uint64_t runs = 0;          // query runs (see kProbeEntriesPerRun)
    double seconds = 0;              // scans and extraction, not probe choice
};

// The probe lists of a run of queries in compressed form: the queries of
// list c are members[start[c] .. start[c + 1]), in batch order. With every
// list probed the members are not stored (all_lists).
struct ProbeLists {
    bool all_lists = false;
    std::vector<std::uint64_t> start;
    std::vector<std::uint32_t> members;
};
// The nprobe nearest centres of queries [first, end) ((distance, index)
// order), on `workers` threads; the result is the same for every worker
// count.
ProbeLists select_probes(const SearchRequest& rq, std::uint64_t first, std::uint64_t end);

// Probe entries (query, list) held at once. A batch whose count x nprobe is
// larger is searched in runs of queries that hold at most this many, each
// run reading its probed lists once; with every list probed nothing is held
// and the batch is one run.
constexpr std::uint64_t kProbeEntriesPerRun = 32000000;
std::uint64_t probe_run_queries(std::uint64_t count, std::uint64_t nprobe, std::uint64_t lists);

SearchResult posting_search(const SearchRequest& rq, const SearchHooks& hooks);

}  // namespace posting
}  // namespace vondrel
