// One-shot IVF routes: IVF-Flat, IVF-PQ and IVF-PQ FastScan (optionally
// re-ranked exactly by a refinement wrapper). The IVF index owns its flat
// quantizer and the wrapper owns the FastScan index; until ownership passes,
// unique_ptrs hold each object, so a failing constructor frees what exists.
#include <faiss/IndexFlat.h>
#include <faiss/IndexIVFFlat.h>
#include <faiss/IndexIVFPQ.h>
#include <faiss/IndexIVFPQFastScan.h>
#include <faiss/IndexRefine.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include "faiss/faiss_ann_clamps.h"
#include "faiss/faiss_ann_route_input.h"
#include "faiss/faiss_compat.h"
#include "faiss/faiss_ann_routes.h"
#include "faiss/faiss_distance_mode.h"

namespace vondrel {
namespace {

// "euclidean" or "inner_product"; anything else is refused with `message`.
bool ivf_inner_product(const std::string& metric, const char* message) {
    // The flag chosen here drives the quantizer class, the FAISS metric type and the reported
    // index name, so one test keeps the three in step. The match is exact: "cosine" or "Euclidean"
    // throws.
    if (metric == "euclidean") return false;
    if (metric == "inner_product") return true;
    throw std::invalid_argument(message);
}

DistanceOutputMode ivf_mode(const std::string& mode, bool ip, const std::string& metric,
                            const char* label) {
    const DistanceOutputMode code = faiss_distance_output_mode(mode, label);
    faiss_require_mode_fits_metric(code, ip, metric, label);
    return code;
}

// The coarse quantizer must rank centres by the same measure as the lists it feeds, so its class
// follows the same flag as faiss_metric. The caller owns the result until an index takes it over.
std::unique_ptr<faiss::IndexFlat> flat_quantizer(int d, bool ip) {
    if (ip) return std::make_unique<faiss::IndexFlatIP>(d);
    return std::make_unique<faiss::IndexFlatL2>(d);
}

faiss::MetricType faiss_metric(bool ip) { return ip ? faiss::METRIC_INNER_PRODUCT : faiss::METRIC_L2; }

// Shared by the double and float32 entry points: Input supplies the dimensions, the search and the
// flag that selects the error text. Parameters are clamped and the metric and mode checked before
// a FAISS object is made, so a refused argument costs no index work.
template <typename Input>
SEXP ivf_route(const Input& in, int k, int nlist, int nprobe, const std::string& metric,
               const std::string& mode, bool exclude_self, int n_threads) {
    const int n = in.rows();
    // Zero columns become d = 1, so the FAISS constructors below are not given dimension 0.
    const int d = std::max(1, in.cols());
    const IvfListParams lists = clamp_ivf_lists(n, nlist, nprobe);
    const bool ip = ivf_inner_product(
        metric, Input::float32 ? "FAISS IVF float32 supports metric = 'euclidean' or 'inner_product'"
                               : "FAISS IVF supports metric = 'euclidean' or 'inner_product'");
    const DistanceOutputMode code = ivf_mode(mode, ip, metric, "IVF");

    std::unique_ptr<faiss::IndexFlat> quantizer = flat_quantizer(d, ip);
    auto index = std::make_unique<faiss::IndexIVFFlat>(quantizer.get(), d, lists.nlist, faiss_metric(ip));
    // Order matters: with own_fields set, the index deletes the quantizer in its destructor, and
    // only then does the unique_ptr let go. Release without the flag would leak the quantizer; the
    // flag without release would delete it twice.
    index->own_fields = true;
    quantizer.release();
    // Set before the search, since a FAISS IVF index starts with nprobe = 1 and would scan a
    // single list per query.
    index->nprobe = lists.nprobe;

    // The index is still untrained and empty here, so in.search has to fill it as well as query
    // it. The list counts passed are the clamped ones the index was built with.
    FaissResultList result = in.search(*index, k, exclude_self, n_threads,
                                       ip ? "IndexIVFFlatIP" : "IndexIVFFlat", code, lists.nlist,
                                       lists.nprobe, kNaRequest, kNaRequest);
    return result.build();
}

// Same steps as ivf_route, but the lists hold product-quantised codes: a row is cut into pq_m
// pieces, each stored in pq_nbits bits. With d = 32, pq_m = 8 and pq_nbits = 8, a row of 128 float
// bytes becomes 8 code bytes, so distances are approximate.
template <typename Input>
SEXP ivfpq_route(const Input& in, int k, int nlist, int nprobe, int pq_m, int pq_nbits,
                 const std::string& metric, const std::string& mode, bool exclude_self,
                 int n_threads) {
    const int n = in.rows();
    const int d = std::max(1, in.cols());
    const IvfpqParams p = clamp_ivfpq(n, d, nlist, nprobe, pq_m, pq_nbits, faiss_compat::kIvfpqMaxNbits);
    const bool ip = ivf_inner_product(
        metric, Input::float32 ? "FAISS IVFPQ float32 supports metric = 'euclidean' or 'inner_product'"
                               : "FAISS IVFPQ supports metric = 'euclidean' or 'inner_product'");
    const DistanceOutputMode code = ivf_mode(mode, ip, metric, "IVFPQ");

    std::unique_ptr<faiss::IndexFlat> quantizer = flat_quantizer(d, ip);
    auto index = std::make_unique<faiss::IndexIVFPQ>(quantizer.get(), d, p.lists.nlist, p.pq_m, p.pq_nbits,
                                                     faiss_metric(ip));
    index->own_fields = true;
    quantizer.release();
    index->nprobe = p.lists.nprobe;

    FaissResultList result = in.search(*index, k, exclude_self, n_threads,
                                       ip ? "IndexIVFPQIP" : "IndexIVFPQ", code, p.lists.nlist,
                                       p.lists.nprobe, kNaRequest, kNaRequest);
    // Applied and requested values stand side by side, so a caller can see what the clamp changed.
    result.set_int("pq_m", p.pq_m);
    result.set_int("pq_nbits", p.pq_nbits);
    result.set_int("requested_pq_m", pq_m);
    result.set_int("requested_pq_nbits", pq_nbits);
    result.set_bool("pq_parameters_adjusted", p.pq_adjusted);
    return result.build();
}

}  // namespace

SEXP faiss_ivf_knn_impl(Rcpp::NumericMatrix data, Rcpp::NumericMatrix points, int k, int nlist,
                        int nprobe, const std::string& metric, const std::string& mode,
                        bool exclude_self, int n_threads) {
    return ivf_route(FaissDoubleRouteInput{data, points}, k, nlist, nprobe, metric, mode,
                     exclude_self, n_threads);
}

SEXP faiss_ivf_float32_knn_impl(SEXP data, SEXP points, int k, int nlist, int nprobe,
                                const std::string& metric, const std::string& mode,
                                bool exclude_self, int n_threads,
                                const std::string& distance_storage) {
    // distance_storage travels inside the input object, which is why the shared template has no
    // parameter for it.
    return ivf_route(FaissFloat32RouteInput(data, points, distance_storage), k, nlist, nprobe,
                     metric, mode, exclude_self, n_threads);
}

SEXP faiss_ivfpq_knn_impl(Rcpp::NumericMatrix data, Rcpp::NumericMatrix points, int k, int nlist,
                          int nprobe, int pq_m, int pq_nbits, const std::string& metric,
                          const std::string& mode, bool exclude_self, int n_threads) {
    return ivfpq_route(FaissDoubleRouteInput{data, points}, k, nlist, nprobe, pq_m, pq_nbits,
                       metric, mode, exclude_self, n_threads);
}

SEXP faiss_ivfpq_float32_knn_impl(SEXP data, SEXP points, int k, int nlist, int nprobe, int pq_m,
                                  int pq_nbits, const std::string& metric, const std::string& mode,
                                  bool exclude_self, int n_threads,
                                  const std::string& distance_storage) {
    return ivfpq_route(FaissFloat32RouteInput(data, points, distance_storage), k, nlist, nprobe,
                       pq_m, pq_nbits, metric, mode, exclude_self, n_threads);
}

SEXP faiss_ivfpq_fastscan_float32_knn_impl(SEXP data, SEXP points, int k, int nlist, int nprobe,
                                           int pq_m, const std::string& metric,
                                           const std::string& mode, int refine_factor, int bbs,
                                           bool exclude_self, int n_threads,
                                           const std::string& distance_storage) {
    const FaissFloat32RouteInput in(data, points, distance_storage);
    const int n = in.rows();
    const int d = in.cols();
    const FastScanParams p = clamp_ivfpq_fastscan(n, d, nlist, nprobe, pq_m, refine_factor, bbs);
    const bool ip = ivf_inner_product(
        metric, "FAISS IVFPQ FastScan float32 supports metric = 'euclidean' or 'inner_product'");
    const DistanceOutputMode code = ivf_mode(mode, ip, metric, "IVFPQ FastScan");

    std::unique_ptr<faiss::IndexFlat> quantizer = flat_quantizer(d, ip);
    auto fastscan = std::make_unique<faiss::IndexIVFPQFastScan>(
        quantizer.get(), d, p.lists.nlist, p.pq_m, p.pq_nbits, faiss_metric(ip), p.bbs);
    fastscan->own_fields = true;
    quantizer.release();
    // nprobe and implem are not members of faiss::Index, so they are set while the concrete
    // pointer is at hand; below, the object is reached through the base class.
    fastscan->nprobe = p.lists.nprobe;
    fastscan->implem = fastscan_heap_implem(p.bbs);

    std::unique_ptr<faiss::Index> index;
    std::string index_type = ip ? "IndexIVFPQFastScanIP" : "IndexIVFPQFastScan";
    if (p.refine) {
        // The wrapper keeps full float vectors beside the FastScan codes to recompute candidate
        // distances. Ownership passes as with the quantizer, flag first and release after, so
        // deleting the wrapper deletes the FastScan index, which deletes the quantizer.
        auto wrapper = std::make_unique<faiss::IndexRefineFlat>(fastscan.get());
        wrapper->own_fields = true;
        fastscan.release();
        // FAISS asks the inner index for k times k_factor candidates and keeps the best k by exact
        // distance: k = 10 with a factor of 4 re-ranks 40. The helper also takes n and k, so the
        // factor can differ from refine_factor.
        wrapper->k_factor = static_cast<float>(fastscan_refine_k_factor(p.refine_factor, n, k));
        index = std::move(wrapper);
        // Inner product with refinement gives "IndexIVFPQFastScanIPRefineFlat".
        index_type += "RefineFlat";
    } else {
        index = std::move(fastscan);
    }

    FaissResultList result = in.search(*index, k, exclude_self, n_threads, index_type, code,
                                       p.lists.nlist, p.lists.nprobe, kNaRequest, kNaRequest);
    result.set_int("pq_m", p.pq_m);
    result.set_int("pq_nbits", p.pq_nbits);
    result.set_int("requested_nlist", nlist);
    result.set_int("requested_nprobe", nprobe);
    result.set_int("requested_pq_m", pq_m);
    // This route has no pq_nbits argument, so the requested and applied entries both show the
    // value from the clamp.
    result.set_int("requested_pq_nbits", p.pq_nbits);
    result.set_bool("pq_parameters_adjusted", p.pq_adjusted);
    result.set_int("refine_factor", p.refine_factor);
    result.set_int("requested_refine_factor", refine_factor);
    result.set_int("bbs", p.bbs);
    result.set_int("requested_bbs", bbs);
    result.set_bool("fastscan", true);
    result.set_bool("ivfpq_fastscan", true);
    result.set_bool("refine", p.refine);
    return result.build();
}

}  // namespace vondrel
