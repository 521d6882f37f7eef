// The FAISS KNN result list and the diagnostics that routes append to it.
//
// FaissResultList grows by name: set() replaces an element of that name in
// place, or appends a new one at the end; an append drops the list's
// attributes (as building a new list from the old elements would). Every R
// allocation here runs under unwind protection, so an R error while building
// unwinds the C++ frames (FaissCallScope included) as an exception and is
// resumed by the call envelope. R-facing: call on R's thread only.
#pragma once

#include <Rcpp.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "faiss/faiss_float32_view.h"

namespace vondrel {

class FaissResultList {
public:
    FaissResultList();
    ~FaissResultList();
    FaissResultList(FaissResultList&& other) noexcept;
    FaissResultList& operator=(FaissResultList&& other) noexcept;
    FaissResultList(const FaissResultList&) = delete;
    FaissResultList& operator=(const FaissResultList&) = delete;

    // set() keeps value protected while it makes room for it.
    void set(const std::string& name, SEXP value);
    void set_int(const std::string& name, int value);
    void set_double(const std::string& name, double value);
    void set_bool(const std::string& name, bool value);
    void set_string(const std::string& name, const std::string& value);
    // Stores make()'s value; make runs under unwind protection and may use
    // only R's C API (no C++ object with a destructor).
    template <typename Make>
    void set_made(const std::string& name, Make make) {
        const R_xlen_t at = slot_for(name);
        SEXP store = store_;
        Rcpp::unwindProtect([&]() {
            SET_VECTOR_ELT(store, at, make());
            return R_NilValue;
        });
    }
    // Attribute of the list itself; kept until the next append.
    void set_attribute_string(const std::string& name, const std::string& value);

    bool has(const std::string& name) const;
    SEXP get(const std::string& name) const;  // R_NilValue when absent
    std::size_t size() const { return names_.size(); }
    const std::vector<std::string>& names() const { return names_; }

    // The R list (VECSXP with names and the attributes in force).
    SEXP build() const;

private:
    R_xlen_t slot_for(const std::string& name);  // existing position or a new one
    SEXP store_ = nullptr;  // preserved VECSXP holding the values, capacity >= size()
    std::vector<std::string> names_;
    std::vector<std::pair<std::string, std::string>> attributes_;
};

// Converts a FAISS answer (labels and distances nq x k_search, row-major) into
// "indices", "distances", "index_type", "exact", the four parameters when not
// NA, "metric" and, with float storage, "distance_type" = "float32" (element
// and list attribute). Self-skipping only when points_are_data and
// exclude_self are both true. Throws "FAISS returned fewer neighbors than
// requested" when a row has fewer than k usable entries.
FaissResultList faiss_knn_result_list(const std::int64_t* labels, const float* distances,
                                      std::int64_t nq, int k_search, int k, bool points_are_data,
                                      bool exclude_self, const std::string& index_type, bool exact,
                                      int mode, int n_threads, int nlist, int nprobe,
                                      int graph_degree, int search_width, bool float_storage);

// What the drivers measured; appended as the nine search diagnostics.
struct FaissSearchDiagnostics {
    int search_batch_size = 1;
    int search_batches = 0;
    std::int64_t query_n = 0;
    double index_build_seconds = 0.0;
    double search_seconds = 0.0;
    std::string search_seconds_scope = "faiss_index_search";
};

void faiss_append_search_diagnostics(FaissResultList& result, const FaissSearchDiagnostics& diag);

// "input_type", "input_layout", "input_owns_data" and
// "float32_compatibility_conversion"; points is null when the points are the
// data object (its layout alone is reported).
void faiss_append_input_diagnostics(FaissResultList& result, const FaissFloat32View& data,
                                    const FaissFloat32View* points);

// "VONDREL_FAISS_GPU_REUSE_RESOURCES": false only for 0/false/FALSE/no/NO/off/OFF.
bool faiss_gpu_resources_reused();

// Appends the GPU transfer metadata of a FAISS-GPU search.
void faiss_gpu_transfer_metadata(FaissResultList& result, bool query_reuses_host_data, int n,
                                 int nq, int d, int k_search);

// A new R object of class "float32" whose Data is an integer matrix
// nrow x ncol holding `values` (column-major) as single-precision bits.
SEXP faiss_float32_matrix_object(SEXP int_bits_matrix);

}  // namespace vondrel
