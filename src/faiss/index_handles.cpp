/*
 * Ties C++ index records to R external pointers through one map of live addresses. A handle starts
 * empty with its tag and finalizer; adoption then registers the record and stores its address.
 * Lookups go through type, tag, address and map before a record is handed out, so a matching tag
 * alone is not enough. Finalizing clears the pointer and drops the map entry before the record is
 * deleted.
 */
#include "faiss/index_handles.h"

#include <stdexcept>
#include <string>
#include <unordered_map>

namespace vondrel {

namespace {

// Addresses of the records behind live handles, with their kind. Only R's
// thread creates, finalizes and looks up handles, so no lock is needed.
std::unordered_map<const void*, IndexHandleKind>& live_records() {
    // Built on first use, so it does not depend on the initialization order of other globals.
    static std::unordered_map<const void*, IndexHandleKind> records;
    return records;
}

SEXP tag_symbol(IndexHandleKind kind) {
    // Rf_install returns the same symbol for the same name, so tags can be compared as pointers.
    return Rf_install(kind == IndexHandleKind::hnsw ? kHnswIndexTag : kFittedIndexTag);
}

extern "C" void run_hnsw_finalizer(SEXP handle) { finalize_hnsw_index_handle(handle); }
extern "C" void run_fitted_finalizer(SEXP handle) { finalize_fitted_index_handle(handle); }

HandleLookup lookup(SEXP x, IndexHandleKind kind, void** address) {
    *address = nullptr;
    if (TYPEOF(x) != EXTPTRSXP) return HandleLookup::not_external_pointer;
    // Must follow the type test: the tag accessor is meant for external pointers only.
    if (R_ExternalPtrTag(x) != tag_symbol(kind)) return HandleLookup::other_tag;
    void* p = R_ExternalPtrAddr(x);
    // R restores a saved external pointer with a null address, so a reloaded handle stops here.
    if (p == nullptr) return HandleLookup::not_valid;
    auto it = live_records().find(p);
    // The callers cast the address to the record type of this kind, so the registered kind has to
    // match as well.
    if (it == live_records().end() || it->second != kind) return HandleLookup::not_valid;
    *address = p;
    return HandleLookup::ok;
}

// Takes the record out of the handle: the pointer is cleared before anything
// is deleted, so no path can reach a freed index through it.
void* take_record(SEXP handle, IndexHandleKind kind) {
    if (TYPEOF(handle) != EXTPTRSXP) return nullptr;
    void* p = R_ExternalPtrAddr(handle);
    if (p == nullptr) return nullptr;
    // A handle with a foreign tag is left untouched, since the clearing comes after this test.
    if (R_ExternalPtrTag(handle) != tag_symbol(kind)) return nullptr;
    R_ClearExternalPtr(handle);
    auto it = live_records().find(p);
    if (it == live_records().end() || it->second != kind) return nullptr;
    live_records().erase(it);
    return p;
}

}  // namespace

Rcpp::RObject new_index_handle(IndexHandleKind kind) {
    // The RObject keeps the new pointer protected from the garbage collector while the finalizer
    // is registered.
    Rcpp::RObject handle(R_MakeExternalPtr(nullptr, tag_symbol(kind), R_NilValue));
    R_RegisterCFinalizerEx(handle, kind == IndexHandleKind::hnsw ? run_hnsw_finalizer : run_fitted_finalizer,
                           FALSE);
    return handle;
}

void set_handle_attribute(SEXP handle, const char* name, SEXP value) {
    // Protects a freshly made value, because installing the name or setting the attribute may
    // allocate.
    Rcpp::RObject protected_value(value);
    Rf_setAttrib(handle, Rf_install(name), protected_value);
}

void adopt_hnsw_record(SEXP handle, std::unique_ptr<HnswIndexHandle> record) noexcept {
    // The key is read while the unique_ptr still owns the record; release() below passes ownership
    // to the handle.
    live_records().emplace(record.get(), IndexHandleKind::hnsw);
    R_SetExternalPtrAddr(handle, record.release());
}

void adopt_fitted_record(SEXP handle, std::unique_ptr<FittedFaissIndex> record) noexcept {
    live_records().emplace(record.get(), IndexHandleKind::fitted);
    R_SetExternalPtrAddr(handle, record.release());
}

HandleLookup lookup_hnsw_handle(SEXP x, HnswIndexHandle** record) {
    void* p = nullptr;
    HandleLookup result = lookup(x, IndexHandleKind::hnsw, &p);
    *record = static_cast<HnswIndexHandle*>(p);
    // A live record without an index is reported as not valid, so a caller that gets ok may
    // dereference the index.
    if (result == HandleLookup::ok && !(*record)->index) {
        *record = nullptr;
        return HandleLookup::not_valid;
    }
    return result;
}

HandleLookup lookup_fitted_handle(SEXP x, FittedFaissIndex** record) {
    void* p = nullptr;
    HandleLookup result = lookup(x, IndexHandleKind::fitted, &p);
    *record = static_cast<FittedFaissIndex*>(p);
    if (result == HandleLookup::ok && !(*record)->index) {
        *record = nullptr;
        return HandleLookup::not_valid;
    }
    return result;
}

HnswIndexHandle& hnsw_handle_for_search(SEXP x) {
    HnswIndexHandle* record = nullptr;
    switch (lookup_hnsw_handle(x, &record)) {
        case HandleLookup::ok:
            return *record;
        case HandleLookup::not_external_pointer:
        case HandleLookup::other_tag:
            throw std::invalid_argument("FAISS HNSW index pointer is not a Vondrel version-1 handle");
        case HandleLookup::not_valid:
        default:
            throw std::invalid_argument("FAISS HNSW index pointer is not valid");
    }
}

FittedFaissIndex& fitted_handle_for_search(SEXP x) {
    FittedFaissIndex* record = nullptr;
    switch (lookup_fitted_handle(x, &record)) {
        case HandleLookup::ok:
            return *record;
        case HandleLookup::not_external_pointer:
            throw std::invalid_argument(std::string("Expecting an external pointer: [type=") +
                                        Rf_type2char(TYPEOF(x)) + "].");
        // A wrong tag ends here too: an HNSW handle given to a fitted search is reported as not
        // valid.
        default:
            throw std::invalid_argument("FAISS index pointer is not valid");
    }
}

void finalize_hnsw_index_handle(SEXP handle) {
    // take_record returns null for a handle already cleared, and deleting null does nothing.
    delete static_cast<HnswIndexHandle*>(take_record(handle, IndexHandleKind::hnsw));
}

void finalize_fitted_index_handle(SEXP handle) {
    delete static_cast<FittedFaissIndex*>(take_record(handle, IndexHandleKind::fitted));
}

std::size_t live_index_handle_count() { return live_records().size(); }

}  // namespace vondrel
