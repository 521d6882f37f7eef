// Test-time bridge to the FAISS handle operations that have no .Call routine
// of their own (save, load) and to the count of live handles. Compiled and
// linked against Vondrel.so by the test helpers; not part of the package.
#include <Rcpp.h>

#include "faiss/faiss_hnsw_index.h"
#include "faiss/index_handles.h"

extern "C" {

SEXP bridge_hnsw_save(SEXP index, SEXP path) {
    BEGIN_RCPP
    vondrel::faiss_hnsw_index_save_impl(index, path);
    return R_NilValue;
    END_RCPP
}

SEXP bridge_hnsw_load(SEXP path, SEXP n_threads) {
    BEGIN_RCPP
    return vondrel::faiss_hnsw_index_load_impl(path, Rf_asInteger(n_threads));
    END_RCPP
}

SEXP bridge_live_handles(void) {
    return Rf_ScalarReal(static_cast<double>(vondrel::live_index_handle_count()));
}

}  // extern "C"
