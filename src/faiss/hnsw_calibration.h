// HNSW search widths chosen by measurement: an exact pilot, a statistical
// guard above the target recall and widening until the guard is cleared.
// R-facing (handles, matrix arguments, the R option
// "Vondrel.knn.report_recall_miss"): R's thread only.
#pragma once

#include <Rcpp.h>

#include <string>

namespace vondrel {

// Calibrates an HNSW handle on pilot queries (points) whose rows in the index
// are self_ids (1-based, 0 for none); leaves the index searching at the
// chosen width and returns the twelve-element report.
SEXP faiss_hnsw_index_calibrate_impl(SEXP handle, SEXP points, Rcpp::IntegerVector self_ids, int k,
                                     double target_recall, int initial_ef, int n_threads, int max_ef,
                                     bool double_reference);

// One-shot HNSW search whose width is calibrated on at most 256 pilot rows of
// the queries; query R NULL searches the data rows themselves.
SEXP faiss_hnsw_adaptive_knn_impl(SEXP data, SEXP query, int k, int m, int ef_construction,
                                  int ef_search, double target_recall, int n_threads,
                                  const std::string& distance_storage, bool exclude_self);

// TRUE exactly when R's logical reading of the option is TRUE.
bool report_recall_miss_option();

}  // namespace vondrel
