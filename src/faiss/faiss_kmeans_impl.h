// The k-means route: checks and parameter rules, the FAISS fit, and the
// result list shaped like R's own kmeans(). R-facing.
#pragma once

#include <Rcpp.h>

namespace vondrel {

SEXP faiss_kmeans_impl(Rcpp::NumericMatrix data, int centers, int max_iter, int n_init,
                       double tol, int seed, int n_threads, bool kmeans_plus_plus);

}  // namespace vondrel
