// One-shot graph routes: HNSW, NSG and NN-descent. NSG and NN-descent use
// the guarded indexes (faiss_guarded_graph_indexes.h) and, like FAISS's
// NN-descent, need more than 100 rows.
#include <faiss/IndexHNSW.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "faiss/faiss_ann_clamps.h"
#include "faiss/faiss_ann_route_input.h"
#include "faiss/faiss_ann_routes.h"
#include "faiss/faiss_distance_mode.h"
#include "faiss/faiss_guarded_graph_indexes.h"

namespace vondrel {
namespace {

// Parses the mode string first and then has the code checked against the metric, so a route gets a
// code back only when both calls return. The ip flag must agree with the metric string: the HNSW
// route derives it from that string, while the NSG and NN-descent routes pass false because they
// have already refused everything but euclidean.
DistanceOutputMode graph_mode(const std::string& mode, bool ip, const std::string& metric,
                              const char* label) {
    const DistanceOutputMode code = faiss_distance_output_mode(mode, label);
    faiss_require_mode_fits_metric(code, ip, metric, label);
    return code;
}

// Serves both HNSW entry points; Input supplies the row and column counts, the float32 flag and
// the search call. No rows are added here: the index is handed over empty but configured, so
// in.search has to fill it as well as query it.
template <typename Input>
SEXP hnsw_route(const Input& in, int k, int m, int ef_construction, int ef_search,
                const std::string& metric, const std::string& mode, bool exclude_self,
                int n_threads) {
    const int n = in.rows();
    // Keeps the index dimension at 1 or more even when the input reports zero columns.
    const int d = std::max(1, in.cols());
    // The clamp sees the row count and k beside the requested values, so what is applied can
    // differ from what was asked. The result reports both sets.
    const HnswParams p = clamp_hnsw(n, k, m, ef_construction, ef_search);
    const bool ip = metric == "inner_product";
    // The metric names are matched exactly, and another name stops the call before an index is
    // created. Input::float32 changes only the wording of the error.
    if (!ip && metric != "euclidean") {
        throw std::invalid_argument(Input::float32
                                        ? "FAISS HNSW float32 supports metric = 'euclidean' or 'inner_product'"
                                        : "FAISS HNSW supports metric = 'euclidean' or 'inner_product'");
    }
    const DistanceOutputMode code = graph_mode(mode, ip, metric, "HNSW");

    faiss::IndexHNSWFlat index(d, p.m, ip ? faiss::METRIC_INNER_PRODUCT : faiss::METRIC_L2);
    // Insertion reads efConstruction, so it has to be set before in.search adds the rows; setting
    // it later would not change links already made.
    index.hnsw.efConstruction = p.ef_construction;
    index.hnsw.efSearch = p.ef_search;

    // The three routes share this argument layout: kNaRequest in the same two slots, then the
    // graph degree, then the search width.
    FaissResultList result = in.search(index, k, exclude_self, n_threads, "IndexHNSWFlat", code,
                                       kNaRequest, kNaRequest, p.m, p.ef_search);
    result.set_int("m", p.m);
    result.set_int("ef_construction", p.ef_construction);
    result.set_int("ef_search", p.ef_search);
    // These are the caller's raw arguments, not the clamped ones, so an adjustment can be traced
    // to the setting that caused it.
    result.set_int("requested_m", m);
    result.set_int("requested_ef_construction", ef_construction);
    result.set_int("requested_ef_search", ef_search);
    result.set_bool("hnsw_parameters_adjusted", p.adjusted);
    return result.build();
}

// Follows the same path as the HNSW route, but the graph is built in the guarded index's add,
// which can still refuse the data: a group of identical rows larger than p.r throws there.
template <typename Input>
SEXP nsg_route(const Input& in, int k, int r, int search_l, int build_type,
               const std::string& metric, const std::string& mode, bool exclude_self,
               int n_threads) {
    const int n = in.rows();
    const int d = std::max(1, in.cols());
    // The limit is exclusive: 100 rows are refused and 101 pass. It is tested before the clamp, so
    // clamp_nsg gets only row counts above 100 from this route.
    if (n <= kNndescentMinRowsExclusive) {
        throw std::invalid_argument("FAISS NSG requires more than 100 training rows in this FAISS build.");
    }
    const NsgParams p = clamp_nsg(n, k, r, search_l, build_type);
    if (metric != "euclidean") {
        throw std::invalid_argument(Input::float32
                                        ? "FAISS NSG float32 is currently validated only for metric = 'euclidean'"
                                        : "FAISS NSG is currently validated only for metric = 'euclidean'");
    }
    const DistanceOutputMode code = graph_mode(mode, false, metric, "NSG");

    GuardedIndexNSGFlat index(d, p.r);
    // GK is the number of neighbours per row in the start graph, and add reads it together with
    // build_type. Both must therefore be set before in.search. With GK = 64, an NN-descent start
    // uses a pool of at least 64 + 50 = 114 entries.
    index.GK = p.gk;
    // FAISS stores this setting as a char, hence the cast. In the guarded add, 1 selects the
    // NN-descent start graph and another value selects the exact one.
    index.build_type = static_cast<char>(p.build_type);
    index.nsg.search_L = p.search_l;

    FaissResultList result = in.search(index, k, exclude_self, n_threads, "IndexNSGFlat", code,
                                       kNaRequest, kNaRequest, p.r, p.search_l);
    result.set_int("r", p.r);
    result.set_int("search_l", p.search_l);
    result.set_int("build_type", p.build_type);
    result.set_int("gk", p.gk);
    result.set_int("requested_r", r);
    result.set_int("requested_search_l", search_l);
    result.set_int("requested_build_type", build_type);
    result.set_bool("nsg_parameters_adjusted", p.adjusted);
    return result.build();
}

// Differs from the NSG route in one more precondition: besides the row minimum, the number of
// neighbours asked per query must stay below the row count.
template <typename Input>
SEXP nndescent_route(const Input& in, int k, int graph_k, int n_iter, int search_l,
                     const std::string& metric, const std::string& mode, bool exclude_self,
                     int n_threads) {
    const int n = in.rows();
    const int d = std::max(1, in.cols());
    if (n <= kNndescentMinRowsExclusive) {
        throw std::invalid_argument(
            "FAISS NN-Descent requires more than 100 training rows in this FAISS build.");
    }
    const NndescentParams p = clamp_nndescent(n, k, graph_k, n_iter, search_l);
    if (metric != "euclidean") {
        throw std::invalid_argument(
            Input::float32 ? "FAISS NNDescent float32 is currently validated only for metric = 'euclidean'"
                           : "FAISS NNDescent is currently validated only for metric = 'euclidean'");
    }
    const DistanceOutputMode code = graph_mode(mode, false, metric, "NNDescent");
    // FAISS's search pool is at least the neighbours asked per query, and a
    // pool of all n rows divides by zero inside FAISS. With k = n (or n - 1
    // and self-exclusion, which asks for one more) every row is asked for.
    const bool asks_all_rows = k >= 1 && k <= n && faiss_k_search(k, n, exclude_self) == n;
    // With 200 rows, k = 199 passes without self-exclusion but is refused with it, because the
    // request then becomes 200; k = 198 passes either way. A k outside 1 to n leaves the flag
    // false, so this message is not the one that reports it.
    if (asks_all_rows) {
        throw std::invalid_argument(
            "FAISS NN-Descent search needs fewer neighbors than rows: k must be below nrow(data) "
            "(below nrow(data) - 1 with exclude_self)");
    }

    // The guarded add throws unless the candidate pool L is at least as large as the graph degree
    // K, which is p.graph_k here.
    GuardedIndexNNDescentFlat index(d, p.graph_k);
    // The descent rounds run while the rows are added, so the iteration count must be in place
    // before in.search; search_L matters later, when the finished graph is queried.
    index.nndescent.iter = p.n_iter;
    index.nndescent.search_L = p.search_l;

    FaissResultList result = in.search(index, k, exclude_self, n_threads, "IndexNNDescentFlat", code,
                                       kNaRequest, kNaRequest, p.graph_k, p.search_l);
    result.set_int("graph_k", p.graph_k);
    result.set_int("n_iter", p.n_iter);
    result.set_int("search_l", p.search_l);
    result.set_int("requested_graph_k", graph_k);
    result.set_int("requested_n_iter", n_iter);
    result.set_int("requested_search_l", search_l);
    result.set_bool("nndescent_parameters_adjusted", p.adjusted);
    return result.build();
}

}  // namespace

// Wraps the two double matrices in the input type, from which the compiler picks the template
// instance.
SEXP faiss_hnsw_knn_impl(Rcpp::NumericMatrix data, Rcpp::NumericMatrix points, int k, int m,
                         int ef_construction, int ef_search, const std::string& metric,
                         const std::string& mode, bool exclude_self, int n_threads) {
    return hnsw_route(FaissDoubleRouteInput{data, points}, k, m, ef_construction, ef_search,
                      metric, mode, exclude_self, n_threads);
}

// Takes raw R objects instead of numeric matrices. The distance storage choice goes into the input
// object, so the shared route needs no parameter for it.
SEXP faiss_hnsw_float32_knn_impl(SEXP data, SEXP points, int k, int m, int ef_construction,
                                 int ef_search, const std::string& metric, const std::string& mode,
                                 bool exclude_self, int n_threads,
                                 const std::string& distance_storage) {
    return hnsw_route(FaissFloat32RouteInput(data, points, distance_storage), k, m,
                      ef_construction, ef_search, metric, mode, exclude_self, n_threads);
}

// The values k, r, search_l and build_type are neighbouring ints passed by position; a swapped
// pair would still compile, so keep their order equal to that of nsg_route.
SEXP faiss_nsg_knn_impl(Rcpp::NumericMatrix data, Rcpp::NumericMatrix points, int k, int r,
                        int search_l, int build_type, const std::string& metric,
                        const std::string& mode, bool exclude_self, int n_threads) {
    return nsg_route(FaissDoubleRouteInput{data, points}, k, r, search_l, build_type, metric, mode,
                     exclude_self, n_threads);
}

SEXP faiss_nsg_float32_knn_impl(SEXP data, SEXP points, int k, int r, int search_l,
                                int build_type, const std::string& metric, const std::string& mode,
                                bool exclude_self, int n_threads,
                                const std::string& distance_storage) {
    return nsg_route(FaissFloat32RouteInput(data, points, distance_storage), k, r, search_l,
                     build_type, metric, mode, exclude_self, n_threads);
}

// Here the int run is k, graph_k, n_iter, search_l, with the iteration count before the search
// width; nndescent_route expects the same order.
SEXP faiss_nndescent_knn_impl(Rcpp::NumericMatrix data, Rcpp::NumericMatrix points, int k,
                              int graph_k, int n_iter, int search_l, const std::string& metric,
                              const std::string& mode, bool exclude_self, int n_threads) {
    return nndescent_route(FaissDoubleRouteInput{data, points}, k, graph_k, n_iter, search_l,
                           metric, mode, exclude_self, n_threads);
}

SEXP faiss_nndescent_float32_knn_impl(SEXP data, SEXP points, int k, int graph_k, int n_iter,
                                      int search_l, const std::string& metric,
                                      const std::string& mode, bool exclude_self, int n_threads,
                                      const std::string& distance_storage) {
    return nndescent_route(FaissFloat32RouteInput(data, points, distance_storage), k, graph_k,
                           n_iter, search_l, metric, mode, exclude_self, n_threads);
}

}  // namespace vondrel
