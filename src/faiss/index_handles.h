// The R objects of the FAISS index handles: external pointers whose address
// is a record of index_handle_records.h. A handle is recognised by its tag
// symbol and by the address being one this library created and has not yet
// finalized, never by its class attribute (anyone can set that). Call on R's
// thread only.
//
// Creating a handle (ownership passes last, after every R allocation):
//   Rcpp::RObject handle = new_index_handle(IndexHandleKind::hnsw);
//   set_handle_attribute(handle, "class", ...); ...
//   adopt_hnsw_record(handle, std::move(record));
#pragma once

#include <Rcpp.h>

#include <cstddef>
#include <memory>

#include "faiss/index_handle_records.h"

namespace vondrel {

enum class IndexHandleKind { hnsw, fitted };

inline constexpr const char* kHnswIndexTag = "Vondrel_hnsw_index_v1";
inline constexpr const char* kFittedIndexTag = "Vondrel_fitted_index_v1";

// An external pointer with the kind's tag, a null address and the kind's
// finalizer (not run at R's exit). The address is set by adopt_*_record.
Rcpp::RObject new_index_handle(IndexHandleKind kind);

// Sets (or replaces) one attribute; attributes keep the order of first setting.
void set_handle_attribute(SEXP handle, const char* name, SEXP value);

// Hands the record to the handle; nothing can fail afterwards.
void adopt_hnsw_record(SEXP handle, std::unique_ptr<HnswIndexHandle> record) noexcept;
void adopt_fitted_record(SEXP handle, std::unique_ptr<FittedFaissIndex> record) noexcept;

enum class HandleLookup {
    ok,
    not_external_pointer,
    other_tag,    // an external pointer of another kind or package
    not_valid,    // right tag, but cleared, finalized, reloaded or not ours
};

// Classifies x; on ok, *record is the live record with an index.
HandleLookup lookup_hnsw_handle(SEXP x, HnswIndexHandle** record);
HandleLookup lookup_fitted_handle(SEXP x, FittedFaissIndex** record);

// The record of a live HNSW handle, refusing anything else with the search
// messages ("not a Vondrel version-1 handle", "not valid").
HnswIndexHandle& hnsw_handle_for_search(SEXP x);
// The record of a live fitted handle ("Expecting an external pointer",
// "FAISS index pointer is not valid").
FittedFaissIndex& fitted_handle_for_search(SEXP x);

// Finalizers: clear the pointer first, then delete the record and its index.
// A second run (or a run on a cleared pointer) does nothing.
void finalize_hnsw_index_handle(SEXP handle);
void finalize_fitted_index_handle(SEXP handle);

// Handles created and not yet finalized (for leak and double-free checks).
std::size_t live_index_handle_count();

}  // namespace vondrel
