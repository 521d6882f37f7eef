/*
 * Keeps a FAISS HNSW index alive between R calls behind a handle. An index is either built from
 * float32 rows or loaded from a file; it can then be searched repeatedly and saved. Build and load
 * each fill one record, copy its main values to handle attributes that R can read, and give the
 * record to the handle as the last step. Search and save go from the handle back to that record. A
 * search writes its search width and call count into the shared record, so two searches on one
 * handle must not overlap.
 */
#include "faiss/faiss_hnsw_index.h"

#include <faiss/IndexFlat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "faiss/faiss_ann_clamps.h"
#include "faiss/faiss_call_scope.h"
#include "faiss/faiss_compat.h"
#include "faiss/faiss_distance_mode.h"
#include "faiss/faiss_input_adapter.h"
#include "faiss/faiss_result_list.h"
#include "faiss/faiss_search_driver.h"
#include "faiss/hnsw_index_file.h"
#include "faiss/index_handle_search.h"
#include "faiss/index_handles.h"
#include "interface/omp_thread_scope.h"

namespace vondrel {

namespace {

// The objects from int1 and str1 are newly allocated and unprotected, so pass them on at once
// instead of keeping them across another R allocation.
SEXP int1(int v) { return Rf_ScalarInteger(v); }
SEXP lgl1(bool v) { return Rf_ScalarLogical(v ? TRUE : FALSE); }
SEXP str1(const std::string& v) { return Rf_mkString(v.c_str()); }

// A single, non-NA, non-empty string, with "~" expanded; empty when not.
std::string path_argument(SEXP path) {
    // The order matters: type and length are tested first, so element 0 is read only from a
    // character vector of length one.
    if (TYPEOF(path) != STRSXP || XLENGTH(path) != 1 || STRING_ELT(path, 0) == NA_STRING) return std::string();
    const char* text = Rf_translateChar(STRING_ELT(path, 0));
    if (text == nullptr || *text == '\0') return std::string();
    // Copied into a string at once, because R may reuse the buffer behind the returned pointer.
    return std::string(R_ExpandFileName(text));
}

// Shared by build and load so that their handles carry the same flags. An external pointer does
// not survive R's own serialization, whereas the save and load routines below write and read the
// index itself.
void set_common_tail(SEXP handle) {
    set_handle_attribute(handle, "serialization_supported", lgl1(false));
    set_handle_attribute(handle, "native_persistence_supported", lgl1(true));
    set_handle_attribute(handle, "concurrent_search_supported", lgl1(false));
}

}  // namespace

// Settings are resolved and checked before the try block, so a bad metric or mode reaches the
// caller with its own message. Failures while adding rows or making the handle are rethrown as
// runtime_error with a build prefix.
SEXP faiss_hnsw_index_build_float32_impl(SEXP data, int m, int ef_construction, int ef_search,
                                         const std::string& metric,
                                         const std::string& distance_output_mode, int n_threads) {
    const std::pair<int, int> dims = faiss_input_dims(data, "data");
    const int n = dims.first;
    const int p = dims.second;
    const int threads = handle_thread_count(n_threads);
    // No query size is known yet, so the clamp runs with k = 1; each search clamps the search
    // width again with its real k.
    const HnswParams applied = clamp_hnsw(n, 1, m, ef_construction, ef_search);
    const int applied_m = applied.m;
    const int applied_efc = applied.ef_construction;
    const int applied_efs = applied.ef_search;
    faiss::MetricType metric_type;
    if (metric == "inner_product") {
        metric_type = faiss::METRIC_INNER_PRODUCT;
    } else if (metric == "euclidean") {
        metric_type = faiss::METRIC_L2;
    } else {
        throw std::invalid_argument("FAISS HNSW fitted index supports metric = 'euclidean' or 'inner_product'");
    }
    const DistanceOutputMode mode = faiss_distance_output_mode(distance_output_mode, "HNSW");
    faiss_require_mode_fits_metric(mode, metric_type == faiss::METRIC_INNER_PRODUCT, metric, "HNSW");
    // The view must outlive the add call below, which reads the rows through view.data.
    FaissFloat32View view = make_faiss_float32_view(data, "data", "euclidean", threads);

    try {
        // The record stays in a local unique_ptr until the handle adopts it, so an exception in
        // any step before that frees the index too.
        auto record = std::make_unique<HnswIndexHandle>();
        record->index = std::make_unique<faiss::IndexHNSWFlat>(p, applied_m, metric_type);
        // Must precede add, because insertion reads efConstruction. The efSearch value is only a
        // starting one, as each search overwrites it.
        record->index->hnsw.efConstruction = applied_efc;
        record->index->hnsw.efSearch = applied_efs;
        {
            // The inner block ends the scope once the rows are in, so the R objects below are
            // created outside it.
            FaissCallScope scope(threads);
            record->index->add(n, view.data);
        }
        record->n = n;
        record->p = p;
        record->m = applied_m;
        record->ef_construction = applied_efc;
        record->ef_search = applied_efs;
        // The requested values are kept beside the applied ones because a later search compares
        // them to report whether the build was adjusted.
        record->requested_m = m;
        record->requested_ef_construction = ef_construction;
        record->requested_ef_search = ef_search;
        record->n_threads = threads;
        record->distance_output_mode = mode;
        record->metric = metric;
        record->input_layout = view.input_layout;
        record->input_owns_data = view.input_owns_data;

        // The RObject protects the handle from garbage collection while the attribute values below
        // are allocated.
        Rcpp::RObject handle = new_index_handle(IndexHandleKind::hnsw);
        set_handle_attribute(handle, "class", str1("Vondrel_faiss_hnsw_index"));
        set_handle_attribute(handle, "api_version", int1(1));
        set_handle_attribute(handle, "n", int1(n));
        set_handle_attribute(handle, "p", int1(p));
        set_handle_attribute(handle, "m", int1(applied_m));
        set_handle_attribute(handle, "ef_construction", int1(applied_efc));
        set_handle_attribute(handle, "ef_search", int1(applied_efs));
        set_handle_attribute(handle, "requested_m", int1(m));
        set_handle_attribute(handle, "requested_ef_construction", int1(ef_construction));
        set_handle_attribute(handle, "requested_ef_search", int1(ef_search));
        set_handle_attribute(handle, "requested_n_threads", int1(n_threads));
        set_handle_attribute(handle, "n_threads", int1(threads));
        set_handle_attribute(handle, "metric", str1(metric));
        set_handle_attribute(handle, "input_type", str1("float32"));
        set_handle_attribute(handle, "input_layout", str1(view.input_layout));
        set_handle_attribute(handle, "input_owns_data", lgl1(view.input_owns_data));
        set_handle_attribute(handle, "float32_compatibility_conversion", lgl1(view.float32_compatibility_conversion));
        set_common_tail(handle);
        // Comes last because the move empties the local pointer; from here on the handle's side
        // owns the index.
        adopt_hnsw_record(handle, std::move(record));
        return handle;
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("FAISS HNSW fitted-index build failed: ") + e.what());
    }
}

// Checks k against the index, clamps the search width for this call, queries FAISS and builds the
// result list. The caller's ef_search is used, not the one stored at build time.
SEXP faiss_hnsw_index_search_float32_impl(SEXP index, SEXP points, int k, bool exclude_self,
                                          int ef_search, int n_threads,
                                          const std::string& distance_storage) {
    if (k < 1) throw std::invalid_argument("k must be positive");
    HnswIndexHandle& record = hnsw_handle_for_search(index);
    if (k > record.n) throw std::invalid_argument("k must not exceed the fitted FAISS HNSW index size");
    const int threads = handle_thread_count(n_threads);
    // The stored m and ef_construction are only inputs to the clamp; of its result just the search
    // width is taken, since the graph is already fixed.
    const int applied_efs = clamp_hnsw(record.n, k, record.m, record.ef_construction, ef_search).ef_search;
    const bool float_storage = faiss_float_storage(distance_storage);

    FaissFloat32View view = make_faiss_float32_view(points, "points", "euclidean", threads);
    if (view.ncol != record.p)
        throw std::invalid_argument("points must have the same number of columns as the fitted FAISS HNSW index");

    // One extra neighbour is asked for so that k remain after a row's own id is dropped, capped at
    // the index size. With 50 indexed rows, k = 10 becomes 11, while k = 50 stays 50.
    const int k_search = exclude_self ? std::min(k + 1, record.n) : k;
    const std::int64_t nq = view.nrow;
    // The cast makes the product 64-bit on 64-bit platforms: 3,000,000 queries with 1,000
    // neighbours need 3,000,000,000 slots, more than an int can hold.
    std::vector<float> distances(static_cast<std::size_t>(nq) * k_search);
    std::vector<faiss::idx_t> labels(static_cast<std::size_t>(nq) * k_search);

    // Unlike in the build, this scope lasts until the function returns, so the result list is also
    // assembled inside it.
    FaissCallScope scope(threads);
    const long long start = faiss_clock_ns();
    try {
        // Changes the shared index, and the value stays there after the call; record.ef_search
        // keeps the width from build or load.
        record.index->hnsw.efSearch = applied_efs;
        record.index->search(nq, view.data, k_search, distances.data(), labels.data());
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("FAISS HNSW fitted-index search failed: ") + e.what());
    }
    // Taken before the result list is made, so the reported seconds cover the FAISS search and not
    // the conversion to R.
    const double search_seconds = faiss_seconds_since(start);
    // A failed search has already thrown, so only completed ones are counted.
    ++record.search_call_count;

    // Labels and distances hold k_search entries per query, so both k_search and k are passed: one
    // gives the row width, the other the number of neighbours wanted.
    FaissResultList out = faiss_knn_result_list(labels.data(), distances.data(), nq, k_search, k, exclude_self,
                                                exclude_self, "IndexHNSWFlatExternalPtr", false,
                                                record.distance_output_mode, threads, NA_INTEGER, NA_INTEGER,
                                                record.m, applied_efs, float_storage);
    // Covers more than the graph settings: a thread count of zero or less, or a k above ef_search,
    // also sets it. With ef_search = 20 and k = 30 it is true even if the applied width is 30. The
    // last test catches a width clamped below the larger of the two.
    const bool adjusted = record.requested_m != record.m ||
                          record.ef_construction != record.requested_ef_construction || n_threads <= 0 ||
                          k > ef_search || applied_efs < std::max(ef_search, k);
    out.set_int("m", record.m);
    out.set_int("api_version", 1);
    out.set_int("ef_construction", record.ef_construction);
    out.set_int("ef_search", applied_efs);
    out.set_int("requested_m", record.requested_m);
    out.set_int("requested_ef_construction", record.requested_ef_construction);
    out.set_int("requested_ef_search", ef_search);
    out.set_int("requested_n_threads", n_threads);
    out.set_int("n_threads", threads);
    // The count stored with the record: for a built index the threads used to add its rows, for a
    // loaded one the number given to the load call.
    out.set_int("build_n_threads", record.n_threads);
    out.set_int("k", k);
    out.set_bool("hnsw_parameters_adjusted", adjusted);
    out.set_bool("index_reused", true);
    out.set_int("index_n", record.n);
    out.set_int("index_p", record.p);
    out.set_int("query_n", static_cast<int>(nq));
    out.set_bool("batch_query", true);
    // Returned as a double because an R integer ends at 2147483647.
    out.set_double("query_call_count", static_cast<double>(record.search_call_count));
    out.set_double("search_seconds", search_seconds);
    // Calling rfind with position 0 tests for a prefix without scanning the rest of the string.
    // Handles made by the load routine carry "saved_faiss_index" and skip this block.
    if (record.input_layout.rfind("file_backed_", 0) == 0) {
        out.set_string("provider", "Vondrel");
        out.set_string("backend_used", "faiss_cpu_hnsw_file_index");
        Rcpp::IntegerVector no_devices(0);
        out.set("device_ids", no_devices);
        out.set_string("reference_residency", "file_backed");
        out.set_string("index_residency", "resident_cpu");
        // Both timings are read from attributes on the R handle, not from the record, so whoever
        // creates a file-backed handle has to set them there.
        out.set_double("index_build_seconds", handle_double_attribute(index, "index_build_seconds"));
        out.set_double("reference_read_seconds", handle_double_attribute(index, "reference_read_seconds"));
    }
    out.set_bool("serialization_supported", false);
    out.set_bool("concurrent_search_supported", false);
    out.set_string("input_type", "float32");
    // Joins the two layouts, index first, so a loaded index gives
    // "saved_faiss_index;fitted_index_query:" followed by the layout of the query points.
    out.set_string("input_layout", record.input_layout + ";fitted_index_query:" + view.input_layout);
    out.set_bool("input_owns_data", view.input_owns_data);
    out.set_bool("index_input_owns_data", record.input_owns_data);
    out.set_bool("float32_compatibility_conversion", view.float32_compatibility_conversion);
    return out.build();
}

// An unusable path and an object that is not an HNSW handle share one error; the remaining lookup
// failures get their own. The record is dereferenced only after the lookup returned ok.
void faiss_hnsw_index_save_impl(SEXP index, SEXP path) {
    const std::string file = path_argument(path);
    HnswIndexHandle* record = nullptr;
    const HandleLookup found = lookup_hnsw_handle(index, &record);
    if (file.empty() || found == HandleLookup::not_external_pointer || found == HandleLookup::other_tag)
        throw std::invalid_argument("Invalid FAISS HNSW index or save path");
    if (found != HandleLookup::ok) throw std::invalid_argument("FAISS HNSW index pointer is not valid");
    try {
        save_faiss_index_atomically(*record->index, file);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("FAISS HNSW index save failed: ") + e.what());
    }
}

// Rebuilds a record from the file alone. Unlike the build, it refuses a thread count below 1
// instead of resolving it.
SEXP faiss_hnsw_index_load_impl(SEXP path, int n_threads) {
    const std::string file = path_argument(path);
    if (file.empty() || n_threads < 1) throw std::invalid_argument("Invalid FAISS HNSW load path or thread count");
    try {
        auto record = std::make_unique<HnswIndexHandle>();
        record->index = load_checked_hnsw_flat_index(file);
        const faiss::IndexHNSWFlat& loaded = *record->index;
        record->n = static_cast<int>(loaded.ntotal);
        record->p = loaded.d;
        // FAISS gives the base level twice the degree of the upper levels, so the base count is
        // halved: 32 links at level 0 mean m = 16.
        record->m = loaded.hnsw.nb_neighbors(0) / 2;
        record->ef_construction = loaded.hnsw.efConstruction;
        record->ef_search = loaded.hnsw.efSearch;
        // With no separate request to restore, the applied values stand in for it, so a search
        // does not report m or ef_construction as adjusted.
        record->requested_m = record->m;
        record->requested_ef_construction = record->ef_construction;
        record->requested_ef_search = record->ef_search;
        record->n_threads = n_threads;
        // Metric and output mode are fixed here rather than taken from the loaded index.
        record->distance_output_mode = kDistanceEuclidean;
        record->metric = "euclidean";
        record->input_layout = "saved_faiss_index";
        record->input_owns_data = true;

        Rcpp::RObject handle = new_index_handle(IndexHandleKind::hnsw);
        set_handle_attribute(handle, "class", str1("Vondrel_faiss_hnsw_index"));
        set_handle_attribute(handle, "api_version", int1(1));
        set_handle_attribute(handle, "n", int1(record->n));
        set_handle_attribute(handle, "p", int1(record->p));
        set_handle_attribute(handle, "m", int1(record->m));
        set_handle_attribute(handle, "ef_construction", int1(record->ef_construction));
        set_handle_attribute(handle, "ef_search", int1(record->ef_search));
        set_handle_attribute(handle, "n_threads", int1(n_threads));
        set_handle_attribute(handle, "metric", str1("euclidean"));
        set_handle_attribute(handle, "input_type", str1("float32"));
        set_handle_attribute(handle, "input_layout", str1("saved_faiss_index"));
        set_common_tail(handle);
        // The attributes above read through the record pointer, which is null after this move, so
        // adoption has to stay behind them.
        adopt_hnsw_record(handle, std::move(record));
        return handle;
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("FAISS HNSW index load failed: ") + e.what());
    }
}

}  // namespace vondrel
