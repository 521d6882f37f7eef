// The CUDA IVF query pilot around its four GPU bodies: exact reference of
// the pilot rows, persistent IVF index build, probe width and search. The
// bodies are passed in, so the whole pilot runs in tests on stand-ins.
#pragma once

#include <Rcpp.h>

#include <functional>
#include <string>
#include <vector>

namespace vondrel {
namespace gpu {

struct PilotBodies {
    std::function<SEXP(Rcpp::NumericMatrix data, Rcpp::NumericMatrix points, int k, bool exclude_self)> exact;
    std::function<SEXP(SEXP x, int k, const std::string& method, const std::vector<int>& device_ids, int nlist,
                       int nprobe, bool flag, const std::string& metric)>
        build;
    std::function<SEXP(SEXP index, int nprobe)> set_nprobe;
    std::function<SEXP(SEXP index, SEXP query, int k, const std::string& distance_storage)> search;
};

// The bodies of this build (gpu_route_bodies.h).
PilotBodies build_pilot_bodies();

// Validates, draws the pilot rows, checks the k-th boundary of the exact
// reference, widens the probe width until the pilot reaches target_recall and
// returns the final search of all queries with the pilot fields added.
SEXP run_ivf_query_pilot(Rcpp::NumericMatrix data, Rcpp::NumericMatrix points, int k, int nlist, int nprobe,
                         double target_recall, const std::string& distance_storage, const PilotBodies& bodies);

}  // namespace gpu
}  // namespace vondrel
