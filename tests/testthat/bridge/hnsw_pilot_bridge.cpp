// Test-time bridge: the recall guard, widening rule and pilot draw of the HNSW
// calibration, and the adaptive search with every parameter (the callable
// takes its parameters from the tuner). Compiled against the package sources
// and linked against Vondrel.so by build_bridge(); nothing here is part of the
// package.
#include <Rcpp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "faiss/hnsw_calibration.h"
#include "faiss/hnsw_recall_pilot.h"
#include "faiss/index_handles.h"

extern "C" {

SEXP bridge_hnsw_guard(SEXP target, SEXP k, SEXP rows) {
    return Rf_ScalarReal(vondrel::hnsw_recall_guard(REAL(target)[0], INTEGER(k)[0], INTEGER(rows)[0]));
}

// The widths tried from ef up to cap.
SEXP bridge_hnsw_widths(SEXP ef_, SEXP cap_) {
    int ef = INTEGER(ef_)[0];
    const int cap = INTEGER(cap_)[0];
    std::vector<int> out{ef};
    while (ef < cap) {
        ef = vondrel::hnsw_widen_ef(ef, cap);
        out.push_back(ef);
    }
    return Rcpp::wrap(out);
}

SEXP bridge_hnsw_pilot_rows(SEXP nq) {
    const std::vector<std::int64_t> rows = vondrel::hnsw_pilot_rows(static_cast<std::int64_t>(REAL(nq)[0]));
    Rcpp::IntegerVector out(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) out[i] = static_cast<int>(rows[i] + 1);
    return out;
}

SEXP bridge_hnsw_adaptive(SEXP data, SEXP query, SEXP k, SEXP m, SEXP efc, SEXP efs, SEXP target, SEXP threads,
                          SEXP storage, SEXP exclude_self) {
    BEGIN_RCPP
    return vondrel::faiss_hnsw_adaptive_knn_impl(
        data, query, Rcpp::as<int>(k), Rcpp::as<int>(m), Rcpp::as<int>(efc), Rcpp::as<int>(efs),
        Rcpp::as<double>(target), Rcpp::as<int>(threads), Rcpp::as<std::string>(storage),
        Rcpp::as<bool>(exclude_self));
    END_RCPP
}

// Finalizes a handle now, as garbage collection would.
SEXP bridge_hnsw_finalize(SEXP handle) {
    vondrel::finalize_hnsw_index_handle(handle);
    return R_NilValue;
}

// The width the handle's index searches at now.
SEXP bridge_hnsw_ef_search(SEXP handle) {
    vondrel::HnswIndexHandle* record = nullptr;
    if (vondrel::lookup_hnsw_handle(handle, &record) != vondrel::HandleLookup::ok) return Rf_ScalarInteger(NA_INTEGER);
    return Rf_ScalarInteger(static_cast<int>(record->index->hnsw.efSearch));
}

}  // extern "C"
