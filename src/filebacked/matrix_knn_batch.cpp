// The batch search: checks and the memory estimate first, then the query
// rows, then the reference block by block (read on the calling thread,
// scanned by the OpenMP team, interrupt polled between blocks), then the
// heaps drained into the result.
#include "filebacked/matrix_knn_batch.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "filebacked/batch_block_hook.h"
#include "filebacked/bounded_neighbors.h"
#include "filebacked/file_stamp.h"
#include "filebacked/matrix_source.h"
#include "filebacked/reference_block_scan.h"
#include "filebacked/result_matrix.h"
#include "filebacked/source_rows.h"
#include "interface/named_list.h"
#include "interface/omp_thread_scope.h"
#include "interface/user_interrupt.h"

namespace vondrel {
namespace {

// Upper bound on query rows per call; it also keeps the later cast of the row count to int in
// range.
constexpr std::size_t kMaxBatchRows = 10000;
constexpr int kMaxBatchK = 65536;

[[noreturn]] void fail(const char* message) { throw std::invalid_argument(message); }

// Reports false for a length other than one or a non-atomic-number type, leaving those to the Rcpp
// conversion that follows. NaN counts as NA for doubles.
bool scalar_is_na(SEXP x) {
    if (Rf_xlength(x) != 1) return false;
    switch (TYPEOF(x)) {
        case LGLSXP: return LOGICAL(x)[0] == NA_LOGICAL;
        case INTSXP: return INTEGER(x)[0] == NA_INTEGER;
        case REALSXP: return std::isnan(REAL(x)[0]);
        default: return false;
    }
}

// Bytes an R matrix of the source occupies.
double resident_bytes(const MatrixSource& s) {
    if (!s.resident) return 0.0;
    const double per_value = s.float32_data != nullptr ? 4.0 : 8.0;
    // Uses the rows of the whole payload, not those a view shows: a view of 10 rows on a 1000 x 50
    // numeric matrix still counts 1000 * 50 * 8 = 400000 bytes, and half that for float32.
    return static_cast<double>(s.resident_rows) * static_cast<double>(s.ncol) * per_value;
}

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t0) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count()) / 1e9;
}

// A resident source gets a stream that was never opened, so callers can pass a stream to
// read_source_rows without branching.
std::unique_ptr<std::ifstream> open_source(const MatrixSource& s) {
    std::unique_ptr<std::ifstream> in(new std::ifstream());
    if (!s.resident) {
        in->open(s.path, std::ios::binary);
        if (!in->is_open()) fail("Could not open file-backed KNN input");
    }
    return in;
}

}  // namespace

// The first failing check decides the message, so the order of the steps is visible to callers.
// The block and heap buffers are allocated after the estimate has passed, and results are
// formatted after the input files have been compared with their starting stamps.
SEXP matrix_knn_batch_impl(SEXP query_arg, SEXP reference_arg, SEXP row_ids_arg, SEXP k_arg, SEXP backend_arg,
                           SEXP method_arg, SEXP block_rows_arg, SEXP memory_limit_arg, SEXP threads_arg,
                           SEXP exclude_self_arg, SEXP devices) {
    // 1. Route.
    const std::string backend = Rcpp::as<std::string>(backend_arg);
    const std::string method = Rcpp::as<std::string>(method_arg);
    // "cuda" is accepted here so that it gets its own message below, but with another method than
    // stream_exact it gets this one.
    if ((backend != "cpu" && backend != "metal" && backend != "cuda") || method != "stream_exact")
        fail("Requested file-backed KNN backend/method is unavailable");
    if (backend == "cuda") fail("CUDA file-backed KNN is unavailable in this build");
    if (!Rf_isNull(devices)) fail("Explicit KNN devices require CUDA integer device IDs");
    const bool metal = backend == "metal";

    // 2. Sources, the query first, then the settings.
    MatrixSource query = parse_matrix_source(query_arg, "query");
    MatrixSource reference = parse_matrix_source(reference_arg, "reference");
    Rcpp::NumericVector row_ids(row_ids_arg);
    const int k = Rcpp::as<int>(k_arg);
    const int block_rows = Rcpp::as<int>(block_rows_arg);
    const int threads = Rcpp::as<int>(threads_arg);
    // A C++ bool cannot hold NA, so it is noted before the conversion and refused with the other
    // settings in step 4.
    const bool exclude_na = scalar_is_na(exclude_self_arg);
    const bool exclude_self = Rcpp::as<bool>(exclude_self_arg);
    const double memory_limit = Rcpp::as<double>(memory_limit_arg);

    // 3. Identity.
    const bool same_data = same_source_data(query, reference);
    // Excluding self compares row numbers, which name the same row in both sources when both show
    // the same range. If the query is a view starting at row 101 and the reference is the whole
    // file, query row 1 is reference row 101, and exclude_self is refused.
    const bool same_rows = same_data && query.first == reference.first && query.nrow == reference.nrow;

    // 4. Validation.
    const std::size_t q = static_cast<std::size_t>(Rf_xlength(row_ids));
    // Kept as a count because leaving out the row itself removes one candidate: k = 10 with
    // exclude_self needs at least 11 reference rows, otherwise the heaps could not fill.
    const std::uint64_t excl = exclude_self ? 1 : 0;
    const std::uint64_t d = query.ncol;
    bool valid = !exclude_na && query.ncol == reference.ncol && reference.nrow <= 2147483647ULL && q >= 1 &&
                 q <= kMaxBatchRows && k >= 1 && k <= kMaxBatchK &&
                 reference.nrow - excl >= static_cast<std::uint64_t>(k) && block_rows >= 1 && threads >= 1 &&
                 (!exclude_self || same_rows);
    // The excluded row takes a place in this limit too: k = 128 passes alone, but with
    // exclude_self it makes 129 and is refused.
    if (metal) valid = valid && threads == 1 && static_cast<std::uint64_t>(k) + excl <= 128 && d <= 16384;
    if (!valid) fail("Invalid file-backed KNN batch dimensions or settings");

    // 5. Memory estimate.
    const double qd = static_cast<double>(q), dd = static_cast<double>(d), bd = static_cast<double>(block_rows),
                 kd = static_cast<double>(k);
    // Query and reference on the same data occupy memory once, so they are counted once.
    double estimate = resident_bytes(query) + (same_data ? 0.0 : resident_bytes(reference));
    // The products are formed in double, so large settings cannot wrap an integer. For q = 1000, d
    // = 100, block_rows = 10000 and k = 10 the terms are 400000 + 4000000 + 320000 + 67108864 =
    // 71828864 bytes. The full block_rows counts even when the reference is shorter.
    estimate += 4.0 * qd * dd + 4.0 * bd * dd + 32.0 * qd * kd + 67108864.0;
    double device_bytes = 0.0;
    if (metal) {
        // With q = 1000, k = 10 and block_rows = 65536 this is 8 * 1000 * 11 = 88000 bytes, which
        // the next line raises to 1408000.
        double pairs = 8.0 * qd * std::min(kd + 1.0, bd);
        if (q <= 1024 && block_rows >= 65536) pairs *= 16.0;
        device_bytes = 4.0 * (bd + qd) * dd + pairs;
        estimate += device_bytes;
    }
    // An NA limit converts to NaN and is refused here, and so is an infinite one. An estimate
    // equal to the limit passes.
    if (!std::isfinite(memory_limit) || estimate > memory_limit) fail("File-backed KNN batch buffers exceed memory_limit");

    // 6. Row ids, 0-based.
    std::vector<std::uint64_t> rows(q);
    for (std::size_t i = 0; i < q; ++i) {
        const double v = row_ids[static_cast<R_xlen_t>(i)];
        // The finite and range tests come before the cast, which would be undefined for NaN or a
        // value out of range. Ids count rows visible through the descriptor, not base rows, and
        // may repeat or come in any order.
        if (!std::isfinite(v) || v < 1.0 || v != std::floor(v) || v > static_cast<double>(query.nrow))
            fail("File-backed KNN row_ids must be valid one-based rows");
        rows[i] = static_cast<std::uint64_t>(v) - 1;
    }

    // 7. Clock, file stamps, streams.
    const Clock::time_point start = Clock::now();
    // Stamps are taken before the streams open and compared after the last block, so the whole
    // reading period lies between them. The empty stamp of a resident source is never compared.
    const FileStamp query_stamp = query.resident ? FileStamp() : file_stamp(query.path);
    const FileStamp reference_stamp = reference.resident ? FileStamp() : file_stamp(reference.path);
    std::unique_ptr<std::ifstream> query_in = open_source(query);
    std::unique_ptr<std::ifstream> reference_in = open_source(reference);

    // 8. Query rows: one read when the ids run consecutively.
    std::vector<float> queries;
    bool consecutive = true;
    for (std::size_t i = 1; i < q && consecutive; ++i) consecutive = rows[i] == rows[i - 1] + 1;
    // Ids 5, 6, 7 become one read of 3 rows from row 4, while 5, 7, 6 take three reads. A single
    // id counts as consecutive.
    if (consecutive) {
        read_source_rows(*query_in, query, rows[0], q, queries);
    } else {
        queries.resize(q * d);
        std::vector<float> row;
        for (std::size_t i = 0; i < q; ++i) {
            read_source_rows(*query_in, query, rows[i], 1, row);
            // Row i of the request lands at offset i * d whatever its id, so the results keep the
            // order of row_ids.
            std::copy(row.begin(), row.end(), queries.begin() + static_cast<std::ptrdiff_t>(i * d));
        }
    }
    // Measured from the start of step 7, so it includes taking the stamps and opening both
    // streams.
    const double query_read_seconds = seconds_since(start);

    // 9. Thread count for the call, restored on every exit.
    const int team = capped_thread_request(threads);
    OmpThreadScope thread_scope(team);

    const std::size_t kk = static_cast<std::size_t>(k);
    // One heap per query lives across all blocks, which is what lets each reference block be
    // overwritten by the next.
    std::vector<NeighborHeap> heaps(q);
    for (NeighborHeap& h : heaps) h.reserve(kk);
    // The queries and row ids are passed as raw pointers, and neither vector is resized before the
    // block loop ends. The last argument is the largest block that can occur.
    ReferenceBlockScanner scanner(queries.data(), q, d, rows.data(), kk, exclude_self, team,
                                  static_cast<std::size_t>(std::min<std::uint64_t>(block_rows, reference.nrow)));

    // 10. Reference blocks.
    double reference_read_seconds = 0.0, processing_seconds = 0.0;
    std::vector<float> block;
    std::uint64_t block_index = 0;
    const std::uint64_t b = static_cast<std::uint64_t>(block_rows);
    for (std::uint64_t s = 0; s < reference.nrow; s += b, ++block_index) {
        // The last block may be short: 25 rows with block_rows = 10 give starts 0, 10, 20 and
        // counts 10, 10, 5.
        const std::uint64_t c = std::min(b, reference.nrow - s);
        Clock::time_point t0 = Clock::now();
        read_source_rows(*reference_in, reference, s, c, block);
        reference_read_seconds += seconds_since(t0);
        // Comes after validation, the memory estimate and a first read, so a metal request with
        // bad settings or an unreadable input fails with that message instead.
        if (metal) fail("Metal-enabled file-backed KNN is unavailable here");
        t0 = Clock::now();
        // The start row s goes with the block because positions inside a block do not identify a
        // row of the reference.
        scanner.scan_reference_block(ReferenceBlock{block.data(), static_cast<std::size_t>(c), s}, heaps);
        processing_seconds += seconds_since(t0);
        run_batch_block_hook(block_index);
        // Polled on the calling thread, outside the scan, so an interrupt waits for at most the
        // block in progress; a larger block_rows lengthens that wait.
        poll_user_interrupt();
    }

    // 11. Inputs unchanged.
    if ((!query.resident && !same_file_stamp(query_stamp, file_stamp(query.path))) ||
        (!reference.resident && !same_file_stamp(reference_stamp, file_stamp(reference.path))))
        fail("File-backed KNN input changed during search");

    // 12. Results, best first.
    const Clock::time_point format_start = Clock::now();
    Rcpp::IntegerMatrix indices = allocate_integer_matrix(static_cast<int>(q), k);
    Rcpp::NumericMatrix distances = allocate_double_matrix(static_cast<int>(q), k);
    for (std::size_t i = 0; i < q; ++i) {
        // Validation guarantees at least k candidates per query, so a heap of another size means
        // rows were lost, and the call fails rather than returning a partial row.
        if (heaps[i].size() != kk) fail("Incomplete file-backed KNN row");
        const NeighborHeap best = drain_bounded_neighbors(heaps[i]);
        for (std::size_t j = 0; j < kk; ++j) {
            // Distances are reported as doubles: only a sum that overflowed fails.
            if (!std::isfinite(best[j].distance)) fail("File-backed KNN distance overflowed float32");
            const double dist = std::sqrt(std::max(best[j].distance, 0.0));
            // R matrices are column-major with one row per query: for q = 3, query i = 1 and
            // neighbour j = 2 go to 1 + 2 * 3 = 7.
            const R_xlen_t at = static_cast<R_xlen_t>(i + j * q);
            indices[at] = static_cast<int>(best[j].row);
            distances[at] = dist;
        }
    }
    const double format_seconds = seconds_since(format_start);
    // Covers everything from the file stamps through result formatting, but not descriptor parsing
    // or validation.
    const double total_seconds = seconds_since(start);

    // 13. The result list.
    const bool both_resident = query.resident && reference.resident;
    const char* residency = both_resident ? "resident" : (query.resident || reference.resident) ? "mixed" : "file-backed";
    return NamedList()
        .add("indices", indices)
        .add("distances", distances)
        .add_string("provider", "Vondrel")
        .add_string("backend_used", "faiss_cpu_stream_exact")
        .add_string("method", "stream_exact")
        .add_string("residency", residency)
        .add("device_ids", Rcpp::IntegerVector(0))
        .add_bool("exact", true)
        .add_double("index_build_seconds", 0.0)
        .add_double("search_seconds", total_seconds)
        .add_string("search_seconds_scope",
                    both_resident ? "complete_batch_wall_resident" : "complete_batch_wall_including_file_io")
        .add_double("total_seconds", total_seconds)
        .add_double("query_read_seconds", query_read_seconds)
        .add_double("reference_read_seconds", reference_read_seconds)
        .add_double("candidate_processing_seconds", processing_seconds)
        .add_double("result_format_seconds", format_seconds)
        .add_string("timing_detail", "read_and_processing_wall_times; CUDA build/search overlap processing")
        .add_double("peak_ram_bytes_estimate", estimate)
        .add_double("peak_device_bytes", device_bytes)
        .add("peak_device_bytes_by_id", Rcpp::NumericVector(0))
        .add_double("observed_metal_owned_live_buffer_bytes", 0.0)
        .add_string("device_memory_model", "none")
        .build();
}

}  // namespace vondrel
