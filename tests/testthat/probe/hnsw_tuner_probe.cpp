// Test-time probe: calls the FAISS HNSW tuner through its header as the FAISS
// HNSW callables do (Euclidean, no overrides, manual off) and through the
// plain C++ function. Linked against the installed Vondrel.so.
#include "tuning/faiss_hnsw_tuning_routine.h"

extern "C" SEXP probe_hnsw_tune_direct(SEXP n, SEXP p, SEXP k, SEXP target) {
    BEGIN_RCPP
    return nn_tune_faiss_hnsw_cpp(Rf_asInteger(n), Rf_asInteger(p), Rf_asInteger(k), "euclidean",
                                  Rf_asReal(target), NA_INTEGER, NA_INTEGER, NA_INTEGER, false);
    END_RCPP
}

extern "C" SEXP probe_hnsw_tune_plain(SEXP n, SEXP p, SEXP k, SEXP target) {
    BEGIN_RCPP
    const vondrel::tuning::HnswTuning t = vondrel::tuning::tune_faiss_hnsw(
        Rf_asInteger(n), Rf_asInteger(p), Rf_asInteger(k), "euclidean", Rf_asReal(target),
        NA_INTEGER, NA_INTEGER, NA_INTEGER, false);
    return Rcpp::List::create(Rcpp::Named("m") = t.m,
                              Rcpp::Named("ef_construction") = t.ef_construction,
                              Rcpp::Named("ef_search") = t.ef_search,
                              Rcpp::Named("rule") = t.rule);
    END_RCPP
}
