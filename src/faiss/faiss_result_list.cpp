/*
 * Collects search results and their descriptions in a growing R list, then emits them as one named
 * list. The list is kept alive by R's preserve mechanism for as long as its C++ owner exists,
 * while the names and attributes wait as C++ strings until build writes them. A search result
 * starts in faiss_knn_result_list, which allocates the matrices and has them filled; the append
 * functions then add diagnostics, and build comes last. Adding a new name discards the attributes
 * set so far, so attributes belong after the last new element.
 */
#include "faiss/faiss_result_list.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "faiss/faiss_distance_mode.h"
#include "faiss/faiss_knn_conversion.h"

namespace vondrel {
namespace {

// R allocations under unwind protection: an R error becomes a C++ exception
// here and is resumed by the call envelope after the C++ frames unwound.
template <typename F>
SEXP guarded(F&& f) {
    return Rcpp::unwindProtect(std::forward<F>(f));
}

// Preserved rather than PROTECTed, because the list lives as long as a C++ object and not in stack
// order. Each list made here needs exactly one R_ReleaseObject.
SEXP new_preserved_list(R_xlen_t capacity) {
    return guarded([&]() {
        SEXP v = Rf_allocVector(VECSXP, capacity);
        R_PreserveObject(v);
        return v;
    });
}

constexpr int kNa = INT32_MIN;  // R's NA_integer_

}  // namespace

// Sixteen is a starting capacity, not a length; the number of slots in use is names_.size().
FaissResultList::FaissResultList() : store_(new_preserved_list(16)) {}

FaissResultList::~FaissResultList() {
    // The pointer is null after a move, when another object has taken over the release.
    if (store_ != nullptr) R_ReleaseObject(store_);
}

// Takes over the preserved list without touching R. Clearing the source prevents a second release;
// afterwards the source may only be destroyed or assigned to.
FaissResultList::FaissResultList(FaissResultList&& other) noexcept
    : store_(other.store_), names_(std::move(other.names_)),
      attributes_(std::move(other.attributes_)) {
    other.store_ = nullptr;
}

FaissResultList& FaissResultList::operator=(FaissResultList&& other) noexcept {
    // Without this test, assigning an object to itself would release the list it goes on using.
    if (this != &other) {
        if (store_ != nullptr) R_ReleaseObject(store_);
        store_ = other.store_;
        names_ = std::move(other.names_);
        attributes_ = std::move(other.attributes_);
        other.store_ = nullptr;
    }
    return *this;
}

// Gives the index of an existing name or reserves the next slot, so setting a name twice
// overwrites its value and keeps its position.
R_xlen_t FaissResultList::slot_for(const std::string& name) {
    for (std::size_t i = 0; i < names_.size(); ++i) {
        if (names_[i] == name) return static_cast<R_xlen_t>(i);
    }
    const R_xlen_t at = static_cast<R_xlen_t>(names_.size());
    // When full, the capacity doubles, from 16 to 32 and so on. The old list is released only
    // after its elements were copied, so they stay reachable throughout.
    if (at == Rf_xlength(store_)) {
        SEXP grown = new_preserved_list(2 * at);
        for (R_xlen_t i = 0; i < at; ++i) SET_VECTOR_ELT(grown, i, VECTOR_ELT(store_, i));
        R_ReleaseObject(store_);
        store_ = grown;
    }
    names_.push_back(name);
    // Overwriting an existing name returns earlier and therefore keeps the attributes.
    attributes_.clear();  // a new element means a new list
    return at;
}

void FaissResultList::set(const std::string& name, SEXP value) {
    // slot_for may allocate: keep value reachable meanwhile (an exception
    // leaves the protection to R's unwinding of the call).
    PROTECT(value);
    const R_xlen_t at = slot_for(name);
    SET_VECTOR_ELT(store_, at, value);
    UNPROTECT(1);
}

// The slot is reserved first, so the fresh scalar can go straight into the preserved list with no
// allocation in between that could collect it. The other scalar setters work the same way.
void FaissResultList::set_int(const std::string& name, int value) {
    const R_xlen_t at = slot_for(name);
    guarded([&]() {
        SET_VECTOR_ELT(store_, at, Rf_ScalarInteger(value));
        return R_NilValue;
    });
}

void FaissResultList::set_double(const std::string& name, double value) {
    const R_xlen_t at = slot_for(name);
    guarded([&]() {
        SET_VECTOR_ELT(store_, at, Rf_ScalarReal(value));
        return R_NilValue;
    });
}

void FaissResultList::set_bool(const std::string& name, bool value) {
    const R_xlen_t at = slot_for(name);
    guarded([&]() {
        SET_VECTOR_ELT(store_, at, Rf_ScalarLogical(value ? TRUE : FALSE));
        return R_NilValue;
    });
}

void FaissResultList::set_string(const std::string& name, const std::string& value) {
    const R_xlen_t at = slot_for(name);
    const char* text = value.c_str();
    guarded([&]() {
        SET_VECTOR_ELT(store_, at, Rf_mkString(text));
        return R_NilValue;
    });
}

// Kept as C++ text, so no R memory is involved until build; a repeated name replaces the earlier
// value.
void FaissResultList::set_attribute_string(const std::string& name, const std::string& value) {
    for (auto& a : attributes_) {
        if (a.first == name) {
            a.second = value;
            return;
        }
    }
    attributes_.emplace_back(name, value);
}

bool FaissResultList::has(const std::string& name) const {
    for (const std::string& n : names_) {
        if (n == name) return true;
    }
    return false;
}

// An absent name gives R's NULL, as does an element stored as NULL; has tells the two apart. The
// returned object is still held by this list, so it needs protection if it must outlive it.
SEXP FaissResultList::get(const std::string& name) const {
    for (std::size_t i = 0; i < names_.size(); ++i) {
        if (names_[i] == name) return VECTOR_ELT(store_, static_cast<R_xlen_t>(i));
    }
    return R_NilValue;
}

// Makes a list of exactly the used length: 20 names in 32 slots give 20 elements. The elements are
// shared with the store, and this object stays usable. The result comes back unprotected, so the
// caller must protect it before the next R allocation.
SEXP FaissResultList::build() const {
    return guarded([&]() {
        const R_xlen_t n = static_cast<R_xlen_t>(names_.size());
        SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
        SEXP nm = PROTECT(Rf_allocVector(STRSXP, n));
        for (R_xlen_t i = 0; i < n; ++i) {
            SET_VECTOR_ELT(out, i, VECTOR_ELT(store_, i));
            SET_STRING_ELT(nm, i, Rf_mkChar(names_[static_cast<std::size_t>(i)].c_str()));
        }
        Rf_setAttrib(out, R_NamesSymbol, nm);
        for (const auto& a : attributes_) {
            Rf_setAttrib(out, Rf_install(a.first.c_str()), Rf_mkString(a.second.c_str()));
        }
        UNPROTECT(2);
        return out;
    });
}

// Wraps an integer matrix holding raw float bits in the float package's S4 class; the numbers are
// not converted.
SEXP faiss_float32_matrix_object(SEXP int_bits_matrix) {
    return guarded([&]() {
        PROTECT(int_bits_matrix);
        SEXP ns = PROTECT(Rf_mkString("float"));
        SEXP call = PROTECT(Rf_lang2(Rf_install("loadNamespace"), ns));
        // The namespace must be loaded first, because the class lookup below needs its definition.
        Rf_eval(call, R_BaseEnv);
        SEXP klass = PROTECT(R_do_MAKE_CLASS("float32"));
        SEXP object = PROTECT(R_do_new_object(klass));
        object = R_do_slot_assign(object, Rf_install("Data"), int_bits_matrix);
        UNPROTECT(5);
        return object;
    });
}

// Allocates the output, converts the search result into it and records the settings. The matrices
// enter the list as soon as they exist, which protects the first while the second is allocated. If
// a later step throws, the list's destructor releases both.
FaissResultList faiss_knn_result_list(const std::int64_t* labels, const float* distances,
                                      std::int64_t nq, int k_search, int k, bool points_are_data,
                                      bool exclude_self, const std::string& index_type, bool exact,
                                      int mode, int n_threads, int nlist, int nprobe,
                                      int graph_degree, int search_width, bool float_storage) {
    // R matrix dimensions are 32-bit integers, so the row count is checked before it is narrowed.
    if (nq > INT32_MAX) throw std::length_error("matrix dimensions exceed R vector limits");
    const int rows = static_cast<int>(nq);
    FaissResultList out;
    SEXP indices = guarded([&]() { return Rf_allocMatrix(INTSXP, rows, k); });
    out.set("indices", indices);
    // R has no float type, so float distances borrow an integer matrix, whose cells are also four
    // bytes wide.
    SEXP dist = guarded([&]() { return Rf_allocMatrix(float_storage ? INTSXP : REALSXP, rows, k); });
    out.set("distances", dist);

    FaissKnnConversion conv;
    conv.labels = labels;
    conv.distances = distances;
    conv.nq = nq;
    conv.k_search = k_search;
    conv.k = k;
    // A label can mean the query itself only when the queries are the data rows, so both
    // conditions are needed.
    conv.skip_self = points_are_data && exclude_self;
    conv.mode = mode;
    conv.n_threads = n_threads;
    // The matrix pointers are taken here, before the threads start, so the workers handle plain
    // memory and make no R calls.
    const bool complete =
        convert_faiss_knn_rows(conv, INTEGER(indices), float_storage ? nullptr : REAL(dist),
                               float_storage ? reinterpret_cast<float*>(INTEGER(dist)) : nullptr);
    if (!complete) throw std::runtime_error("FAISS returned fewer neighbors than requested");
    // Replaces the raw integer matrix under the same name; until then the list keeps it alive
    // during the wrapping.
    if (float_storage) out.set("distances", faiss_float32_matrix_object(dist));

    out.set_string("index_type", index_type);
    out.set_bool("exact", exact);
    // NA marks a setting that does not apply to this index, and its element is left out rather
    // than stored as NA.
    if (nlist != kNa) out.set_int("nlist", nlist);
    if (nprobe != kNa) out.set_int("nprobe", nprobe);
    if (graph_degree != kNa) out.set_int("graph_degree", graph_degree);
    if (search_width != kNa) out.set_int("search_width", search_width);
    out.set_string("metric", faiss_distance_mode_metric_label(mode));
    if (float_storage) {
        out.set_string("distance_type", "float32");
        // Set after the elements above because a new name would clear it; elements added later
        // clear it too.
        out.set_attribute_string("distance_type", "float32");
    }
    return out;
}

// The query call count repeats the number of batches, as a batch is one search call.
void faiss_append_search_diagnostics(FaissResultList& result, const FaissSearchDiagnostics& diag) {
    result.set_int("search_batch_size", diag.search_batch_size);
    result.set_int("search_batches", diag.search_batches);
    result.set_bool("batch_query", true);
    result.set_int("query_n", static_cast<int>(diag.query_n));
    result.set_int("query_call_count", diag.search_batches);
    result.set_double("index_build_seconds", diag.index_build_seconds);
    result.set_string("index_build_seconds_scope", "faiss_index_train_add");
    result.set_double("search_seconds", diag.search_seconds);
    result.set_string("search_seconds_scope", diag.search_seconds_scope);
}

// A null points means the queries are the data, so its values are reported alone. Otherwise the
// layouts are joined as "data=...;points=..." and a flag is true if it holds for either input.
void faiss_append_input_diagnostics(FaissResultList& result, const FaissFloat32View& data,
                                    const FaissFloat32View* points) {
    result.set_string("input_type", "float32");
    if (points == nullptr) {
        result.set_string("input_layout", data.input_layout);
        result.set_bool("input_owns_data", data.input_owns_data);
        result.set_bool("float32_compatibility_conversion", data.float32_compatibility_conversion);
        return;
    }
    result.set_string("input_layout",
                      "data=" + data.input_layout + ";points=" + points->input_layout);
    result.set_bool("input_owns_data", data.input_owns_data || points->input_owns_data);
    result.set_bool("float32_compatibility_conversion",
                    data.float32_compatibility_conversion ||
                        points->float32_compatibility_conversion);
}

// Reuse is on unless the variable exactly equals one of the listed words; unset or "1" leaves it
// on. The environment is read on each call.
bool faiss_gpu_resources_reused() {
    const char* v = std::getenv("VONDREL_FAISS_GPU_REUSE_RESOURCES");
    if (v == nullptr) return true;
    static const char* const off[] = {"0", "false", "FALSE", "no", "NO", "off", "OFF"};
    for (const char* word : off) {
        if (std::strcmp(v, word) == 0) return false;
    }
    return true;
}

void faiss_gpu_transfer_metadata(FaissResultList& result, bool query_reuses_host_data, int n,
                                 int nq, int d, int k_search) {
    // Converting to double first avoids integer overflow: 10,000,000 rows of 128 floats make
    // 5,120,000,000 bytes.
    const double data_bytes = static_cast<double>(n) * d * 4.0;
    const double query_bytes = static_cast<double>(nq) * d * 4.0;
    result.set_string("accelerator", "cuda");
    result.set_string("gpu_provider", "faiss_gpu");
    result.set_string("device_residency", "cuda");
    result.set_string("index_residency", "gpu_transient");
    result.set_bool("gpu_index_resident", true);
    result.set_bool("gpu_index_persistent", false);
    result.set_bool("gpu_resources_reused", faiss_gpu_resources_reused());
    result.set_string("gpu_resource_scope", "thread_local_standard_gpu_resources");
    result.set_string("host_to_device_transfer_strategy", "faiss_gpu_managed");
    result.set_bool("host_to_device_copies_known", false);
    result.set_int("host_to_device_data_copies_minimum", 1);
    // A query copy is counted even when the queries are the data rows, since reuse on the host
    // does not imply reuse on the device.
    result.set_int("host_to_device_query_copies_minimum", 1);
    result.set_double("host_to_device_data_bytes_minimum", data_bytes);
    result.set_double("host_to_device_query_bytes_minimum", query_bytes);
    result.set_double("host_to_device_bytes_minimum", data_bytes + query_bytes);
    result.set_bool("query_reuses_host_data", query_reuses_host_data);
    result.set_bool("query_reuses_device_data", false);
    result.set_bool("device_to_host_result_copies_known", false);
    // Twelve bytes per result slot are an 8-byte label plus a 4-byte distance, so 1,000 queries
    // with k_search = 10 give 120,000.
    result.set_double("device_to_host_result_bytes_minimum", static_cast<double>(nq) * k_search * 12.0);
    result.set_bool("cpu_fallback", false);
    result.set_bool("cpu_side_result_repair", false);
}

}  // namespace vondrel
