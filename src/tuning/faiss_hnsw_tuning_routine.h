// The FAISS HNSW tuner as an R list, for the .Call routine and for the FAISS
// HNSW native callables, which call nn_tune_faiss_hnsw_cpp directly and read
// its "m", "ef_construction", "ef_search" and "rule" elements.
#pragma once

#include <Rcpp.h>

#include <string>

#include "tuning/faiss_hnsw_tuner.h"

// The 27-element HnswTuning list. Integer arguments take NA_INTEGER for
// "not given"; the metric is compared exactly.
SEXP nn_tune_faiss_hnsw_cpp(int n, int p, int k, std::string metric, double target_recall,
                            int m, int ef_construction, int ef_search, bool manual);

namespace vondrel {
namespace tuning {
Rcpp::List hnsw_tuning_list(const HnswTuning& t);
}  // namespace tuning
}  // namespace vondrel
