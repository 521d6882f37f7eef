// Native callables of the posting search and the distant-row audit: argument
// conversion and checks, query and centre reading, result lists.
#include <Rcpp.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "filebacked/exact_counts.h"
#include "filebacked/float_range.h"
#include "filebacked/matrix_source.h"
#include "filebacked/posting_audit.h"
#include "filebacked/posting_search.h"
#include "filebacked/source_rows.h"
#include "interface/named_list.h"
#include "interface/user_interrupt.h"

namespace {

using u64 = std::uint64_t;

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// Tests for an optional entry before it is fetched from the query descriptor, since fetching a
// missing name is an error in itself. A list with no names attribute has no named entries, so the
// answer is false.
bool has_name(SEXP list, const char* name) {
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    if (Rf_isNull(names)) return false;
    for (R_xlen_t i = 0; i < Rf_xlength(names); ++i)
        if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return true;
    return false;
}

// Size of a regular file reached by path, or -1.
std::int64_t regular_size(const std::string& path) {
    // The error_code overloads report failure through ec instead of throwing, so a missing path, a
    // directory and an unreadable entry all come back as -1. Callers compare the result with an
    // expected byte count, which is never negative, and so refuse these cases together with a
    // wrong length.
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::is_regular_file(status)) return -1;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? -1 : static_cast<std::int64_t>(size);
}

// Narrows the centres to float and turns R's column-major matrix into the row-major layout the
// search reads. With L = 3, centre 1 and column 2 come from m[1 + 2 * 3] = m[7] and go to out[1 *
// D + 2].
std::vector<float> search_centers(const Rcpp::NumericMatrix& m) {
    const u64 L = static_cast<u64>(m.nrow()), D = static_cast<u64>(m.ncol());
    std::vector<float> out(static_cast<std::size_t>(L * D));
    for (u64 c = 0; c < L; ++c)
        for (u64 j = 0; j < D; ++j) {
            const float v = static_cast<float>(m[c + j * L]);
            // The test is made on the narrowed value, so a finite double far beyond the float
            // range, such as 1e39, is refused along with NaN and infinity.
            if (!vondrel::is_finite_float(v)) fail("Posting center is nonfinite");
            out[c * D + j] = v;
        }
    return out;
}

// Does the same transposition as search_centers, but tests the double before narrowing. A value
// slightly above the largest float is therefore refused here even if it would have rounded down to
// it.
std::vector<float> audit_centers(const Rcpp::NumericMatrix& m) {
    const u64 L = static_cast<u64>(m.nrow()), D = static_cast<u64>(m.ncol());
    const double float_max = static_cast<double>(std::numeric_limits<float>::max());
    std::vector<float> out(static_cast<std::size_t>(L * D));
    for (u64 c = 0; c < L; ++c)
        for (u64 j = 0; j < D; ++j) {
            const double v = m[c + j * L];
            // The comparison is written negated because any comparison with NaN is false: NaN
            // fails the inner test and is refused with the infinities.
            if (!(std::fabs(v) <= float_max)) fail("Posting centers must be finite float32 values.");
            out[c * D + j] = static_cast<float>(v);
        }
    return out;
}

}  // namespace

// Works in stages that depend on their order: convert the arguments, check all dimensions
// together, compare file sizes, read offsets and centres, load the query rows with their ids, run
// the search, and copy the result into R objects. No buffer is sized from an argument until the
// dimension check has passed.
SEXP Vondrel_posting_search_v1_body(SEXP query_spec_in, SEXP features_path_in, SEXP ids_path_in,
                                    SEXP offsets_path_in, SEXP centers_in, SEXP first_row_in, SEXP count_in,
                                    SEXP k_in, SEXP nprobe_in, SEXP block_rows_in, SEXP workers_in,
                                    SEXP exclude_self_in, SEXP posting_rows_in, SEXP verbose_in) {
    // The query descriptor is parsed before any other argument is converted.
    Rcpp::List query_spec(query_spec_in);
    vondrel::MatrixSource source = vondrel::parse_matrix_source(query_spec, "query_spec");
    const std::string features_path = Rcpp::as<std::string>(features_path_in);
    const std::string ids_path = Rcpp::as<std::string>(ids_path_in);
    const std::string offsets_path = Rcpp::as<std::string>(offsets_path_in);
    Rcpp::NumericMatrix centers = Rcpp::as<Rcpp::NumericMatrix>(centers_in);
    // first_row counts from 1, as in R, while read_source_rows takes a row counted from 0, hence
    // the subtraction of 1 further down.
    const u64 first_row = vondrel::exact_positive_integer(first_row_in, "first_row");
    const u64 count = vondrel::exact_positive_integer(count_in, "count");
    const int k = Rcpp::as<int>(k_in);
    const int nprobe = Rcpp::as<int>(nprobe_in);
    const int block_rows = Rcpp::as<int>(block_rows_in);
    const int workers = Rcpp::as<int>(workers_in);
    const bool exclude_self = Rcpp::as<bool>(exclude_self_in);
    const u64 posting_rows = vondrel::exact_positive_integer(posting_rows_in, "posting_rows");
    const bool verbose = Rcpp::as<bool>(verbose_in);

    const u64 Q = source.nrow, D = source.ncol;
    const u64 L = static_cast<u64>(centers.nrow());
    // The largest size in bytes of the query buffer, and separately of one block of posting rows,
    // at 4 bytes a value. With D = 640 a row takes 2,560 bytes, so either may hold at most 100,000
    // rows.
    const double limit = 256000000.0;
    // The order of the tests matters. first_row <= Q comes before Q - first_row + 1, which would
    // otherwise wrap around in unsigned arithmetic, and k and nprobe are known to be positive
    // before they are cast to u64. The buffer products are formed in double so that they cannot
    // overflow an integer. With exclude_self one row is unavailable to its own query, so 10
    // posting rows allow k up to 9.
    bool ok = L >= 2 && L <= 65536 && posting_rows <= 2147483647ULL && static_cast<u64>(centers.ncol()) == D &&
              first_row <= Q && count <= std::min<u64>(100000, Q - first_row + 1) && k >= 1 && k <= 65536 &&
              posting_rows - (exclude_self ? 1 : 0) >= static_cast<u64>(k) && nprobe >= 1 &&
              static_cast<u64>(nprobe) <= L && block_rows >= 1 && workers >= 1 &&
              static_cast<double>(count) * static_cast<double>(D) * 4.0 <= limit &&
              static_cast<double>(block_rows) * static_cast<double>(D) * 4.0 <= limit &&
              static_cast<double>(k) * static_cast<double>(count) <= 8000000.0;
    if (!ok) fail("Posting search dimensions or buffers are invalid");

    // The feature file must hold exactly posting_rows x D floats and the id file one 32-bit id per
    // row. The bounds above keep the larger product far below the signed 64-bit limit, so the
    // casts keep its value.
    if (regular_size(features_path) != static_cast<std::int64_t>(posting_rows * D * 4) ||
        regular_size(ids_path) != static_cast<std::int64_t>(posting_rows * 4))
        fail("Posting feature or ID file has the wrong size");
    vondrel::posting::SearchRequest rq;
    rq.offsets = vondrel::posting::read_posting_offsets(offsets_path, L, posting_rows);
    const std::vector<float> center_values = search_centers(centers);

    std::ifstream in;
    // For a resident source the stream stays closed; it is still passed to read_source_rows, which
    // takes the same arguments for both kinds.
    if (!source.resident) in.open(source.path, std::ios::binary);
    std::vector<float> queries(static_cast<std::size_t>(count * D));
    std::vector<std::uint32_t> query_ids(static_cast<std::size_t>(count));
    std::vector<float> row;
    // The query rows come in one of two ways: an explicit list of row numbers, or count
    // consecutive rows from first_row. The list replaces both first_row and a separate id file, so
    // it is refused beside either of them.
    if (has_name(query_spec, "selected_rows")) {
        if (first_row != 1 || has_name(query_spec, "query_ids_path"))
            fail("Selected posting rows require first_row = 1");
        const std::vector<double> selected = Rcpp::as<std::vector<double>>(query_spec["selected_rows"]);
        if (selected.size() != count) fail("Selected posting row count differs from batch");
        for (u64 i = 0; i < count; ++i) {
            const double v = selected[i];
            // Row numbers arrive as doubles and are checked before the cast to an integer, which
            // is undefined for NaN or out-of-range values. The bound by posting_rows is needed as
            // well as the one by Q, because the number also serves as the query's posting id.
            if (!(std::isfinite(v) && v == std::floor(v) && v >= 1 && v <= static_cast<double>(Q) &&
                  v <= static_cast<double>(posting_rows)))
                fail("Selected query row is outside the source");
            // Selected rows need not be adjacent or sorted, so each is read on its own. Selected
            // value 7 reads row 6 counted from 0 and gets the id 7.
            vondrel::read_source_rows(in, source, static_cast<u64>(v) - 1, 1, row);
            std::copy(row.begin(), row.end(), queries.begin() + static_cast<std::ptrdiff_t>(i * D));
            query_ids[i] = static_cast<std::uint32_t>(v);
        }
    } else {
        vondrel::read_source_rows(in, source, first_row - 1, count, row);
        std::copy(row.begin(), row.end(), queries.begin());
        if (has_name(query_spec, "query_ids_path")) {
            const std::string path = Rcpp::as<std::string>(query_spec["query_ids_path"]);
            // The id file covers the whole posting set, not just this batch, so its length is
            // checked against posting_rows and the batch is then found by offset. A batch with
            // first_row = 101 starts at byte 400.
            if (regular_size(path) != static_cast<std::int64_t>(posting_rows * 4))
                fail("Posting query ID file has the wrong size");
            std::ifstream ids(path, std::ios::binary);
            ids.seekg(static_cast<std::streamoff>((first_row - 1) * 4), std::ios::beg);
            ids.read(reinterpret_cast<char*>(query_ids.data()), static_cast<std::streamsize>(count * 4));
            // This one test covers a failed open, a failed seek and a short read, since each
            // leaves the stream in a failed state.
            if (!ids) fail("Posting query ID read failed");
            // Ids count from 1 up to posting_rows, so 0 is refused as well as anything past the
            // end.
            for (std::uint32_t id : query_ids)
                if (id == 0 || id > posting_rows) fail("Invalid posting query ID");
        } else {
            // Without an id file the queries are taken to be posting rows themselves, numbered by
            // position: first_row = 101 gives ids 101, 102 and so on.
            for (u64 i = 0; i < count; ++i) query_ids[i] = static_cast<std::uint32_t>(first_row + i);
        }
    }

    rq.features_path = features_path;
    rq.ids_path = ids_path;
    // The request holds plain pointers into center_values, queries and query_ids. These vectors
    // must not be resized or destroyed before posting_search returns.
    rq.centers = center_values.data();
    rq.lists = L;
    rq.cols = D;
    rq.queries = queries.data();
    rq.query_ids = query_ids.data();
    rq.count = count;
    rq.k = static_cast<u64>(k);
    rq.nprobe = static_cast<u64>(nprobe);
    rq.block_rows = static_cast<u64>(block_rows);
    rq.posting_rows = posting_rows;
    rq.workers = workers;
    rq.exclude_self = exclude_self;
    rq.verbose = verbose;
    vondrel::posting::SearchHooks hooks;
    // The line is passed as an argument to a fixed format, so a percent sign in it is printed and
    // not read as a conversion.
    hooks.print = [](const std::string& line) { Rprintf("%s", line.c_str()); };
    hooks.poll_interrupt = [] { vondrel::poll_user_interrupt(); };
    const vondrel::posting::SearchResult result = vondrel::posting::posting_search(rq, hooks);

    Rcpp::IntegerMatrix indices(static_cast<int>(count), k);
    Rcpp::NumericMatrix distances(static_cast<int>(count), k);
    // The result is row-major, with query q in entries q * k to q * k + k - 1, while R matrices
    // are column-major. The (row, column) accessor does the rearranging, so a plain block copy
    // would not do here.
    for (u64 q = 0; q < count; ++q)
        for (int j = 0; j < k; ++j) {
            indices(static_cast<int>(q), j) = static_cast<int>(result.ids[q * k + j]);
            distances(static_cast<int>(q), j) = result.distances[q * k + j];
        }
    // Heaps, query rows and one block. The probe lists are bounded apart
    // from it: posting_search holds at most one run of them at a time.
    const double estimate = 16.0 * static_cast<double>(count) * k +
                            4.0 * static_cast<double>(D) * (static_cast<double>(count) + block_rows) + 67108864.0;
    // The byte count charges each row read with D floats and one 4-byte id, which is 516 bytes for
    // D = 128. The result is marked exact only when nprobe equals L, as only then is no list left
    // out of any query's scan.
    return vondrel::NamedList()
        .add("indices", indices)
        .add("distances", distances)
        .add("candidate_count", Rcpp::NumericVector(result.candidates.begin(), result.candidates.end()))
        .add_double("posting_read_bytes", (4.0 * static_cast<double>(D) + 4.0) * static_cast<double>(result.rows_read))
        .add_string("provider", "Vondrel")
        .add_string("backend_used", "vondrel_cpu_posting_scan")
        .add_string("method", "physical_postings")
        .add_string("residency", "file-backed")
        .add("device_ids", Rcpp::IntegerVector(0))
        .add_bool("exact", static_cast<u64>(nprobe) == L)
        .add_double("index_build_seconds", 0.0)
        .add_double("search_seconds", result.seconds)
        .add_double("total_seconds", result.seconds)
        .add_double("peak_ram_bytes_estimate", estimate)
        .add_double("peak_device_bytes", 0.0)
        .build();
}

// Audits either a file or generated rows. Both kinds are brought to the same N, D and row-reading
// hook, so that posting_distant_rows need not know where the rows come from.
SEXP Vondrel_posting_distant_rows_v1_body(SEXP args_in) {
    Rcpp::List args(args_in);
    Rcpp::List spec(static_cast<SEXP>(args["spec"]));
    const std::string format = Rcpp::as<std::string>(spec["format"]);
    const bool synthetic = format == "synthetic";
    vondrel::MatrixSource source;
    u64 N = 0, D = 0;
    // A synthetic spec has no matrix behind it, so its dimensions are read directly and source
    // keeps its default state. Later code must test synthetic before it uses source.
    if (synthetic) {
        N = vondrel::exact_positive_integer(spec["nrow"], "nrow");
        D = vondrel::exact_positive_integer(spec["ncol"], "ncol");
    } else {
        source = vondrel::parse_matrix_source(spec, "spec");
        N = source.nrow;
        D = source.ncol;
    }
    Rcpp::NumericMatrix centers = Rcpp::as<Rcpp::NumericMatrix>(args["centers"]);
    const int sample = Rcpp::as<int>(args["sample"]);
    const int chunk_rows = Rcpp::as<int>(args["chunk_rows"]);
    const int workers = Rcpp::as<int>(args["workers"]);
    const int candidate_rows = Rcpp::as<int>(args["candidate_rows"]);
    const u64 L = static_cast<u64>(centers.nrow());

    // A resident source is refused because the rows are read through a file stream. The bound on N
    // lets row numbers fit the 32-bit integers returned. candidate_rows = 0 is accepted without
    // comparison; otherwise it must lie between sample and N, so N = 1000 and sample = 50 allow 0
    // or 50 to 1000.
    const bool ok = (synthetic || !source.resident) && N <= 2147483647ULL &&
                    static_cast<u64>(centers.ncol()) == D && L >= 2 && L <= 65536 && sample >= 1 &&
                    static_cast<u64>(sample) <= N && chunk_rows >= 1 && workers >= 1 && candidate_rows >= 0 &&
                    (candidate_rows == 0 ||
                     (sample <= candidate_rows && static_cast<u64>(candidate_rows) <= N));
    if (!ok) fail("Posting audit dimensions or controls are invalid.");
    const std::vector<float> center_values = audit_centers(centers);
    // Built on a pointer into center_values, which is declared first and so outlives it.
    const vondrel::posting::CenterSet center_set(center_values.data(), static_cast<std::size_t>(L),
                                                 static_cast<std::size_t>(D));
    std::ifstream in;
    if (!synthetic) {
        in.open(source.path, std::ios::binary);
        if (!in.good()) fail("Cannot open posting audit input.");
    }

    vondrel::posting::AuditRequest rq;
    rq.rows = N;
    rq.centers = &center_set;
    rq.sample = static_cast<u64>(sample);
    rq.chunk_rows = static_cast<u64>(chunk_rows);
    rq.candidate_rows = static_cast<u64>(candidate_rows);
    rq.workers = workers;
    vondrel::posting::AuditHooks hooks;
    // Captures by reference, so the hook is valid only within this call. For a file, successive
    // reads share the one stream and its position, so they must not run at the same time.
    hooks.read_rows = [&](u64 start, u64 count, std::vector<float>& out) {
        if (synthetic) vondrel::posting::synthetic_rows(start, count, D, out);
        else vondrel::read_source_rows(in, source, start, count, out);
    };
    hooks.poll_interrupt = [] { vondrel::poll_user_interrupt(); };
    const std::vector<std::int32_t> rows = vondrel::posting::posting_distant_rows(rq, hooks);
    return vondrel::NamedList()
        .add("indices", Rcpp::IntegerVector(rows.begin(), rows.end()))
        .add_string("provider", "Vondrel")
        .add_string("backend_used", "vondrel_cpu_posting_audit")
        .add_string("method", "distant_center_rows")
        .build();
}
