// Bodies of the FAISS native callables. Each runs inside the envelope of its
// generated wrapper: a float32 requirement is checked first, then the callable
// converts its own arguments and calls one operation with its fixed values.
#include <Rcpp.h>

#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>

#include "faiss/faiss_ann_routes.h"
#include "faiss/faiss_fitted_index.h"
#include "faiss/faiss_flat_routes.h"
#include "faiss/faiss_hnsw_index.h"
#include "faiss/hnsw_calibration.h"
#include "faiss/hnsw_file_index_build.h"
#include "tuning/faiss_hnsw_tuning_routine.h"

using Rcpp::as;
using std::string;

namespace {

bool is_float32(SEXP x) { return Rf_inherits(x, "float32"); }

// The callables that use this run it before converting their other arguments, so a wrong matrix
// type is reported ahead of a bad number.
void require_float32(SEXP x, const char* message) {
    if (!is_float32(x)) throw std::invalid_argument(message);
}

// A path must pass the routine layer's string conversion (a single string);
// the operation itself still refuses NA and the empty string.
SEXP path_string(SEXP path) {
    (void)as<string>(path);
    // The original R value goes on, not the converted string: conversion turns NA into the text
    // "NA", and the operation could then no longer tell the two apart.
    return path;
}

// Sets element `name` of a list: replaced in place when present, else
// appended (the new list keeps only the names).
SEXP list_set(SEXP list, const char* name, SEXP value) {
    // value is often freshly made and unprotected, as from Rf_mkString, so it is held while the
    // allocations below may trigger garbage collection.
    Rcpp::RObject keep_value(value);
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    const R_xlen_t n = XLENGTH(list);
    for (R_xlen_t i = 0; i < n; ++i) {
        if (!Rf_isNull(names) && std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) {
            // This writes into the caller's own list, so callers here pass lists just returned by
            // a route. They must also use the returned pointer, because the append path below
            // hands back a different object.
            SET_VECTOR_ELT(list, i, value);
            return list;
        }
    }
    Rcpp::List out(n + 1);
    Rcpp::CharacterVector out_names(n + 1);
    for (R_xlen_t i = 0; i < n; ++i) {
        out[i] = VECTOR_ELT(list, i);
        // An unnamed list gets "" for its old elements: two elements become three, named "", ""
        // and name.
        out_names[i] = Rf_isNull(names) ? Rf_mkChar("") : STRING_ELT(names, i);
    }
    out[n] = value;
    out_names[n] = name;
    out.attr("names") = out_names;
    return out;
}

// Returns the first match without copying it, so the element is protected only as long as the list
// is. A missing name gives R_NilValue.
SEXP get_element(SEXP list, const char* name) {
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    for (R_xlen_t i = 0; i < XLENGTH(list); ++i)
        if (!Rf_isNull(names) && std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(list, i);
    return R_NilValue;
}

// rule is an RObject, so it stays protected after the tuning list it came from is gone.
struct TunedHnsw {
    int m, ef_construction, ef_search;
    Rcpp::RObject rule;
};

// Runs the tuner for the euclidean metric and unpacks the entries the searches need. n and p are
// the numbers the caller passed, not dimensions read from a matrix.
TunedHnsw tune(SEXP n, SEXP p, SEXP k, SEXP target_recall) {
    Rcpp::List t(nn_tune_faiss_hnsw_cpp(as<int>(n), as<int>(p), as<int>(k), "euclidean", as<double>(target_recall),
                                        NA_INTEGER, NA_INTEGER, NA_INTEGER, false));
    return TunedHnsw{as<int>(t["m"]), as<int>(t["ef_construction"]), as<int>(t["ef_search"]), t["rule"]};
}

// Shared by the v2 and v3 calibration callables, which differ only in double_reference. The
// ceiling is tested against initial_ef and then k under one message: initial_ef = 20, max_ef = 40
// and k = 50 passes the first test and throws at the second.
SEXP calibrate(SEXP index, SEXP query, SEXP self_ids, SEXP k, SEXP target_recall, SEXP initial_ef, SEXP max_ef,
               SEXP n_threads, bool double_reference) {
    require_float32(query, "HNSW calibration requires a float::fl()/float32 query");
    const int initial = as<int>(initial_ef);
    const int widest = as<int>(max_ef);
    if (widest < initial) throw std::invalid_argument("HNSW max_ef must be at least initial_ef and k");
    const int k_ = as<int>(k);
    if (k_ > widest) throw std::invalid_argument("HNSW max_ef must be at least initial_ef and k");
    return vondrel::faiss_hnsw_index_calibrate_impl(index, query, Rcpp::IntegerVector(self_ids), k_,
                                                    as<double>(target_recall), initial, as<int>(n_threads), widest,
                                                    double_reference);
}

// Euclidean is the fall-through; the caller has refused other metrics before this is reached.
const char* flat_backend_used(const string& metric) {
    if (metric == "cosine") return "faiss_flat_cosine";
    if (metric == "correlation") return "faiss_flat_correlation";
    return "faiss_flat_l2";
}

// fl() of the float package, looked up in its namespace and evaluated in the
// global environment; R errors come back as exceptions.
SEXP float_fl(SEXP x) {
    // Looking up the namespace loads float when it is not loaded yet and throws when it is not
    // installed.
    Rcpp::Environment ns = Rcpp::Environment::namespace_env("float");
    Rcpp::Function fl = ns["fl"];
    Rcpp::RObject keep(x);
    // The call holds the function object itself, so nothing named fl in the global environment can
    // take its place.
    Rcpp::Shield<SEXP> call(Rf_lang2(fl, x));
    return Rcpp::Rcpp_eval(call, R_GlobalEnv);
}

// Common body of the two nn callables. It converts and checks the arguments, runs the flat route
// with data as its own query set, then describes the result in list elements and again in
// attributes.
SEXP nn_float32_call_result(SEXP data, SEXP k_, SEXP backend_, SEXP metric_, SEXP include_self_, SEXP n_threads_,
                            SEXP storage_) {
    const int k = as<int>(k_);
    const string backend = as<string>(backend_);
    const string metric = as<string>(metric_);
    const bool include_self = as<bool>(include_self_);
    const int n_threads = as<int>(n_threads_);
    string storage = as<string>(storage_);
    if (metric != "euclidean" && metric != "cosine" && metric != "correlation")
        throw std::invalid_argument("`metric` must be one of \"euclidean\", \"cosine\", or \"correlation\"");
    // Seven spellings for one route: whichever is given, the same search runs, and backend_used
    // reports a name derived from the metric, so "flat" with euclidean comes back as
    // "faiss_flat_l2".
    static const char* const accepted[] = {"cpu", "faiss", "cpu_faiss", "cpu_faiss_flat", "flat", "faiss_flat",
                                           "faiss_flat_l2"};
    bool known = false;
    for (const char* b : accepted) known = known || backend == b;
    if (!known) throw std::invalid_argument("Vondrel_nn_float32_call currently exposes the CPU FAISS Flat float32 route");

    // Passing the same R object twice is what makes this a self-search. The flag flips on the way:
    // include_self = false becomes exclude_self = true.
    Rcpp::RObject out = vondrel::faiss_flat_float32_knn_impl(data, data, k, !include_self, n_threads, metric, storage);
    const char* backend_used = flat_backend_used(metric);
    // The search got the caller's spelling; from here on "float32" and "float" are one. Both give
    // distance_type "float32", and other storage gives "double".
    if (storage == "float32") storage = "float";
    string distance_type = "double";
    if (storage == "float") {
        distance_type = "float32";
        SEXP distances = get_element(out, "distances");
        if (!is_float32(distances)) out = list_set(out, "distances", float_fl(distances));
    }
    out = list_set(out, "distance_type", Rf_mkString(distance_type.c_str()));
    out.attr("distance_type") = distance_type;

    // One minus a cosine similarity can break the triangle inequality, so only euclidean is
    // flagged as a metric.
    bool is_metric = metric == "euclidean";
    const char* semantics = metric == "euclidean" ? "euclidean_distance"
                            : metric == "cosine"  ? "one_minus_cosine_similarity"
                                                  : "one_minus_row_centered_cosine_similarity";
    out = list_set(out, "index_base", Rf_ScalarInteger(1));
    out = list_set(out, "metric", Rf_mkString(metric.c_str()));
    out = list_set(out, "backend_used", Rf_mkString(backend_used));
    out = list_set(out, "distance_order", Rf_mkString("smaller_is_better"));
    out = list_set(out, "similarity_materialized", Rf_ScalarLogical(FALSE));
    out = list_set(out, "distance_is_metric", Rf_ScalarLogical(is_metric ? TRUE : FALSE));
    out = list_set(out, "distance_semantics", Rf_mkString(semantics));
    out = list_set(out, "distance_comparable_across_queries", Rf_ScalarLogical(TRUE));

    // Attributes come after the last list_set, because a list_set that appends returns a new list
    // without them. That is also why distance_type is set again here.
    out.attr("index_base") = 1;
    out.attr("metric") = metric;
    out.attr("backend_used") = backend_used;
    out.attr("resolved_backend") = backend_used;
    out.attr("distance_type") = distance_type;
    out.attr("distance_is_metric") = is_metric;
    out.attr("distance_semantics") = semantics;
    out.attr("distance_comparable_across_queries") = true;
    out.attr("distance_order") = "smaller_is_better";
    out.attr("class") = Rcpp::CharacterVector::create("Vondrel_nn", "list");
    return out;
}

}  // namespace

SEXP Vondrel_nn_float32_call_body(SEXP data, SEXP k, SEXP backend, SEXP metric, SEXP include_self, SEXP n_threads) {
    return nn_float32_call_result(data, k, backend, metric, include_self, n_threads, Rf_mkString("double"));
}

SEXP Vondrel_nn_float32_call_output_body(SEXP data, SEXP k, SEXP backend, SEXP metric, SEXP include_self,
                                         SEXP n_threads, SEXP distances) {
    return nn_float32_call_result(data, k, backend, metric, include_self, n_threads, distances);
}

// Tunes first, then picks the route by storage type. A NULL query means the data rows query
// themselves and each row's own entry is left out; a query passed explicitly keeps such matches,
// even if it equals the data.
SEXP Vondrel_hnsw_search_v1_body(SEXP data, SEXP query, SEXP n, SEXP p, SEXP k, SEXP target_recall, SEXP n_threads,
                                 SEXP distance_storage) {
    const bool self = Rf_isNull(query);
    SEXP rows = self ? data : query;
    const TunedHnsw t = tune(n, p, k, target_recall);
    const int k_ = as<int>(k);
    const int threads = as<int>(n_threads);
    Rcpp::RObject out;
    // Both sides must share a storage: two float32 objects go here, two double matrices below, and
    // a mix or an integer matrix throws. distance_storage reaches the float32 route alone.
    if (is_float32(data) && is_float32(rows)) {
        out = vondrel::faiss_hnsw_float32_knn_impl(data, rows, k_, t.m, t.ef_construction, t.ef_search, "euclidean",
                                                   "euclidean", self, threads, as<string>(distance_storage));
    } else {
        if (TYPEOF(data) != REALSXP || TYPEOF(rows) != REALSXP || is_float32(data) || is_float32(rows))
            throw std::invalid_argument("HNSW inputs must have matching double or float32 storage");
        Rcpp::NumericMatrix x(data);
        // Copying the Rcpp handle keeps q at the payload address of x, which is how
        // faiss_points_are_data recognises a self-search.
        Rcpp::NumericMatrix q = self ? x : Rcpp::NumericMatrix(rows);
        out = vondrel::faiss_hnsw_knn_impl(x, q, k_, t.m, t.ef_construction, t.ef_search, "euclidean", "euclidean",
                                           self, threads);
    }
    return list_set(out, "tuning_rule", t.rule);
}

// Unlike v1, query goes on unchanged, even as NULL, with self passed beside it. target_recall is
// used twice, once by the tuner and once by the adaptive search.
SEXP Vondrel_hnsw_search_v2_body(SEXP data, SEXP query, SEXP n, SEXP p, SEXP k, SEXP target_recall, SEXP n_threads,
                                 SEXP distance_storage) {
    const TunedHnsw t = tune(n, p, k, target_recall);
    const bool self = Rf_isNull(query);
    Rcpp::RObject out = vondrel::faiss_hnsw_adaptive_knn_impl(data, query, as<int>(k), t.m, t.ef_construction,
                                                              t.ef_search, as<double>(target_recall),
                                                              as<int>(n_threads), as<string>(distance_storage), self);
    return list_set(out, "tuning_rule", t.rule);
}

SEXP Vondrel_hnsw_tune_v1_body(SEXP n, SEXP p, SEXP k, SEXP metric, SEXP target_recall) {
    return nn_tune_faiss_hnsw_cpp(as<int>(n), as<int>(p), as<int>(k), as<string>(metric), as<double>(target_recall),
                                  NA_INTEGER, NA_INTEGER, NA_INTEGER, false);
}

SEXP Vondrel_hnsw_index_build_v1_body(SEXP data, SEXP m, SEXP ef_construction, SEXP n_threads) {
    require_float32(data, "Vondrel_hnsw_index_build_v1 requires a float::fl()/float32 matrix");
    // ef_search is fixed at 1 here; Vondrel_hnsw_index_search_v1_body passes its own value on each
    // call.
    return vondrel::faiss_hnsw_index_build_float32_impl(data, as<int>(m), as<int>(ef_construction), 1, "euclidean",
                                                        "euclidean", as<int>(n_threads));
}

SEXP Vondrel_hnsw_file_index_build_v1_body(SEXP source, SEXP m, SEXP ef_construction, SEXP n_threads,
                                           SEXP chunk_rows) {
    return vondrel::faiss_hnsw_file_index_build_impl(source, as<int>(m), as<int>(ef_construction), as<int>(n_threads),
                                                     as<int>(chunk_rows));
}

SEXP Vondrel_hnsw_index_search_v1_body(SEXP index, SEXP query, SEXP k, SEXP ef_search, SEXP n_threads) {
    require_float32(query, "Vondrel_hnsw_index_search_v1 requires a float::fl()/float32 query");
    // exclude_self is fixed at false, so a query row that is also in the index can return itself
    // as a neighbour.
    return vondrel::faiss_hnsw_index_search_float32_impl(index, query, as<int>(k), false, as<int>(ef_search),
                                                         as<int>(n_threads), "double");
}

SEXP Vondrel_hnsw_index_save_v1_body(SEXP index, SEXP path) {
    vondrel::faiss_hnsw_index_save_impl(index, path_string(path));
    return R_NilValue;
}

SEXP Vondrel_hnsw_index_load_v1_body(SEXP path, SEXP n_threads) {
    return vondrel::faiss_hnsw_index_load_impl(path_string(path), as<int>(n_threads));
}

SEXP Vondrel_hnsw_index_calibrate_v1_body(SEXP index, SEXP query, SEXP self_ids, SEXP k, SEXP target_recall,
                                          SEXP initial_ef, SEXP n_threads) {
    require_float32(query, "HNSW calibration requires a float::fl()/float32 query");
    // 1024 stands where v2 passes max_ef. This callable goes straight to the operation, so the
    // comparisons made in calibrate do not run here.
    return vondrel::faiss_hnsw_index_calibrate_impl(index, query, Rcpp::IntegerVector(self_ids), as<int>(k),
                                                    as<double>(target_recall), as<int>(initial_ef),
                                                    as<int>(n_threads), 1024, false);
}

SEXP Vondrel_hnsw_index_calibrate_v2_body(SEXP index, SEXP query, SEXP self_ids, SEXP k, SEXP target_recall,
                                          SEXP initial_ef, SEXP max_ef, SEXP n_threads) {
    return calibrate(index, query, self_ids, k, target_recall, initial_ef, max_ef, n_threads, false);
}

SEXP Vondrel_hnsw_index_calibrate_v3_body(SEXP index, SEXP query, SEXP self_ids, SEXP k, SEXP target_recall,
                                          SEXP initial_ef, SEXP max_ef, SEXP n_threads) {
    return calibrate(index, query, self_ids, k, target_recall, initial_ef, max_ef, n_threads, true);
}

SEXP Vondrel_flat_index_build_v1_body(SEXP data, SEXP n_threads) {
    require_float32(data, "Vondrel_flat_index_build_v1 requires a float::fl()/float32 matrix");
    // The fixed "flat" type means exact search, so callers have no recall setting to pass.
    return vondrel::faiss_index_build_float32_impl(data, "flat", 1, 1, 1, 8, 0, 0, 0, 0, "euclidean", "euclidean",
                                                   as<int>(n_threads));
}

SEXP Vondrel_flat_index_search_v1_body(SEXP index, SEXP query, SEXP k, SEXP n_threads) {
    require_float32(query, "Vondrel_flat_index_search_v1 requires a float::fl()/float32 query");
    return vondrel::faiss_index_search_float32_impl(index, query, as<int>(k), false, 0, as<int>(n_threads), "double");
}
