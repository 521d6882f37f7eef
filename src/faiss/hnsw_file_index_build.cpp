/*
 * Builds an L2 HNSW index from a binary float file and returns it as an R handle. The entry point
 * checks the settings, has the descriptor parsed and sizes the row buffer. read_and_add then
 * alternates positioned reads with adds, timing the two separately. The finished index moves into
 * a record whose facts are copied to handle attributes before the handle adopts it. A row that
 * cannot be read or holds a nonfinite value ends the build with an exception, so no partial index
 * reaches R.
 */
#include "faiss/hnsw_file_index_build.h"

#include <faiss/IndexHNSW.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "faiss/faiss_call_scope.h"
#include "faiss/faiss_distance_mode.h"
#include "faiss/faiss_search_driver.h"
#include "faiss/hnsw_file_source.h"
#include "faiss/index_handles.h"
#include "interface/user_interrupt.h"

namespace vondrel {

namespace {

// Upper limit for chunk_rows. It bounds one read, and so the work between two interrupt polls, not
// the buffer, which may hold all rows.
constexpr int kMaxChunkRows = 1000000;

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// Rows held at once: all of them when more than two chunks are needed (one add
// of everything, so the graph is that of a single in-memory add), else one
// chunk.
std::int64_t buffer_rows(int nrow, int chunk_rows) {
    // The division gives the chunk count minus one. With chunks of 100, 200 rows give 1 and a
    // one-chunk buffer, while 201 rows give 2 and a buffer of all 201.
    if ((nrow - 1) / chunk_rows >= 2) return nrow;
    return std::min(chunk_rows, nrow);
}

// The times are summed over the whole build, and add_batches counts add calls, not file reads.
struct FileBuild {
    std::unique_ptr<faiss::IndexHNSWFlat> index;
    double read_seconds = 0.0;
    double build_seconds = 0.0;
    int add_batches = 0;
};

// S is the buffer capacity in rows and must come from buffer_rows. Being either nrow or one chunk,
// it guarantees that a chunk written at its slot ends inside the buffer.
FileBuild read_and_add(const HnswFileSource& src, int M, int ef_construction, int n_threads, int chunk_rows,
                       std::int64_t S) {
    File file(std::fopen(src.path.c_str(), "rb"), &std::fclose);
    if (!file) throw std::runtime_error("Could not open HNSW file-backed source");
    FileBuild out;
    out.index = std::make_unique<faiss::IndexHNSWFlat>(src.ncol, M, faiss::METRIC_L2);
    out.index->hnsw.efSearch = 1;
    out.index->hnsw.efConstruction = ef_construction;
    const std::int64_t d = src.ncol;
    std::vector<float> buffer(static_cast<std::size_t>(S * d));
    std::int64_t done = 0;
    while (done < src.nrow) {
        poll_user_interrupt();
        const std::int64_t rows = std::min<std::int64_t>(chunk_rows, src.nrow - done);
        // With 250 rows and chunks of 100, S is 250, the slots are 0, 100 and 200, and one add
        // follows. With 150 rows, S is 100 and both chunks start at slot 0 and are added
        // separately.
        const std::int64_t slot = done % S;
        const long long t0 = faiss_clock_ns();
        // Byte position of the chunk, at four bytes a value. For header 8, first_row 10, d = 4 and
        // nothing done yet it is 8 + 10 * 16 = 168.
        const std::int64_t offset = src.header_bytes + (src.first_row + done) * d * 4;
        float* into = buffer.data() + slot * d;
        const std::size_t count = static_cast<std::size_t>(rows * d);
        // A short read fails as well, which covers a file that shrank after the descriptor was
        // checked.
        if (fseeko(file.get(), static_cast<off_t>(offset), SEEK_SET) != 0 ||
            std::fread(into, sizeof(float), count, file.get()) != count)
            throw std::runtime_error("Could not read HNSW file-backed rows");
        // This runs before the add because a NaN would make distance comparisons in the graph
        // build meaningless. Its time counts as reading.
        for (std::size_t i = 0; i < count; ++i)
            if (!std::isfinite(into[i])) throw std::runtime_error("HNSW file-backed input contains nonfinite values");
        out.read_seconds += faiss_seconds_since(t0);
        done += rows;
        const std::int64_t filled = slot + rows;
        // The second condition adds a last, partly filled buffer. The add takes filled rows, not
        // S, so stale rows behind them stay out.
        if (filled == S || done == src.nrow) {
            const long long t1 = faiss_clock_ns();
            {
                FaissCallScope scope(n_threads);
                out.index->add(filled, buffer.data());
            }
            out.build_seconds += faiss_seconds_since(t1);
            ++out.add_batches;
        }
    }
    // Swapping with a temporary gives the memory back, which clear() would not do.
    std::vector<float>().swap(buffer);
    if (out.index->ntotal != src.nrow) throw std::runtime_error("HNSW file-backed index row count changed");
    return out;
}

// These helpers return fresh, unprotected R objects, so pass the result on at once.
SEXP int1(int v) { return Rf_ScalarInteger(v); }
SEXP lgl1(bool v) { return Rf_ScalarLogical(v ? TRUE : FALSE); }
SEXP str1(const std::string& v) { return Rf_mkString(v.c_str()); }
SEXP dbl1(double v) { return Rf_ScalarReal(v); }

}  // namespace

SEXP faiss_hnsw_file_index_build_impl(SEXP source, int m, int ef_construction, int n_threads, int chunk_rows) {
    // m = 1 would give FAISS a one-link graph whose level draw never ends.
    if (m < 2 || m > ef_construction || n_threads < 1 || chunk_rows < 1 || chunk_rows > kMaxChunkRows)
        throw std::invalid_argument("Invalid HNSW file-backed build settings");
    const HnswFileSource src = hnsw_file_source(source);
    // Links are capped at the row count but kept at 2 or more: m = 32 becomes 10 for 10 rows and 2
    // for a single row. The requested value is recorded beside it.
    const int M = std::max(2, std::min(m, src.nrow));
    const std::int64_t S = buffer_rows(src.nrow, chunk_rows);
    if (S * static_cast<std::int64_t>(src.ncol) >= (std::int64_t{1} << 62))
        throw std::invalid_argument("HNSW file-backed shard exceeds addressable memory");

    FileBuild built;
    // Failures derived from std::exception get a common prefix and become runtime_error, whatever
    // their type was. The settings and descriptor errors above keep their own type and text.
    try {
        built = read_and_add(src, M, ef_construction, n_threads, chunk_rows, S);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("FAISS HNSW file-backed index build failed: ") + e.what());
    }

    auto record = std::make_unique<HnswIndexHandle>();
    record->index = std::move(built.index);
    record->n = src.nrow;
    record->p = src.ncol;
    record->m = M;
    record->ef_construction = ef_construction;
    record->ef_search = 1;
    record->requested_m = m;
    record->requested_ef_construction = ef_construction;
    record->requested_ef_search = 1;
    record->n_threads = n_threads;
    record->distance_output_mode = kDistanceEuclidean;
    record->metric = "euclidean";
    // The label shows the view nesting, for example "file_backed_view_fbin".
    record->input_layout = "file_backed_" + src.label;
    record->input_owns_data = false;

    // The RObject keeps the handle protected while the attribute values below are allocated.
    Rcpp::RObject handle = new_index_handle(IndexHandleKind::hnsw);
    set_handle_attribute(handle, "class", str1("Vondrel_faiss_hnsw_index"));
    set_handle_attribute(handle, "api_version", int1(1));
    set_handle_attribute(handle, "n", int1(src.nrow));
    set_handle_attribute(handle, "p", int1(src.ncol));
    set_handle_attribute(handle, "m", int1(M));
    set_handle_attribute(handle, "requested_m", int1(m));
    set_handle_attribute(handle, "hnsw_parameters_adjusted", lgl1(M != m));
    set_handle_attribute(handle, "ef_construction", int1(ef_construction));
    set_handle_attribute(handle, "ef_search", int1(1));
    set_handle_attribute(handle, "n_threads", int1(n_threads));
    set_handle_attribute(handle, "metric", str1("euclidean"));
    set_handle_attribute(handle, "input_type", str1("float32"));
    set_handle_attribute(handle, "input_layout", str1(record->input_layout));
    set_handle_attribute(handle, "input_owns_data", lgl1(false));
    set_handle_attribute(handle, "provider", str1("Vondrel"));
    set_handle_attribute(handle, "backend_used", str1("faiss_cpu_hnsw_file_index"));
    set_handle_attribute(handle, "device_ids", Rf_allocVector(INTSXP, 0));
    set_handle_attribute(handle, "residency", str1("file_backed_reference_resident_index"));
    set_handle_attribute(handle, "reference_read_seconds", dbl1(built.read_seconds));
    set_handle_attribute(handle, "reference_read_scope", str1("buffered_file_read_plus_finite_validation"));
    set_handle_attribute(handle, "index_build_seconds", dbl1(built.build_seconds));
    set_handle_attribute(handle, "reference_chunk_rows", int1(chunk_rows));
    set_handle_attribute(handle, "reference_add_batches", int1(built.add_batches));
    set_handle_attribute(handle, "serialization_supported", lgl1(false));
    set_handle_attribute(handle, "native_persistence_supported", lgl1(true));
    set_handle_attribute(handle, "concurrent_search_supported", lgl1(false));
    // This stays last because it moves the record away, and the input_layout attribute above still
    // reads from it.
    adopt_hnsw_record(handle, std::move(record));
    return handle;
}

}  // namespace vondrel
