/*
 * Maps a tuner family and metric to the address of its calibration table. Most accessors pass
 * their four tables to one shared selector, which returns the entry for the metric or nullptr, and
 * lookup turns that nullptr into an ordinary miss. The pointers refer to namespace-scope tables,
 * so callers must not free them. An accessor that takes just a metric can itself be passed as an
 * argument, as the pruned graph tuners do.
 */
#include "tuning/tuner_tables.h"

#include "tuning/calibration/calibration_tables.h"

namespace vondrel {
namespace tuning {
namespace {

// Picks one of four tables by metric (euclidean, cosine, correlation,
// inner_product); nullptr entries and unknown metrics read no table.
template <typename P>
const CalibrationTable<P>* by_metric(TunedMetric m, const CalibrationTable<P>* euclidean,
                                     const CalibrationTable<P>* cosine,
                                     const CalibrationTable<P>* correlation,
                                     const CalibrationTable<P>* inner_product) {
    switch (m) {
    case TunedMetric::euclidean: return euclidean;
    case TunedMetric::cosine: return cosine;
    case TunedMetric::correlation: return correlation;
    case TunedMetric::inner_product: return inner_product;
    // Reached for TunedMetric::other, so an unrecognised metric name ends as a lookup miss.
    default: return nullptr;
    }
}

}  // namespace

// The four tables in each call share one type, so the compiler cannot catch two swapped metrics;
// keep them in the selector's order.
const CalibrationTable<ExactSearchParams>* exact_search_table(ExactFamily family, TunedMetric m) {
    switch (family) {
    case ExactFamily::cpu_exact:
        return by_metric(m, &kCpuExactEuclidean, &kCpuExactCosine, &kCpuExactCorrelation,
                         &kCpuExactInnerProduct);
    case ExactFamily::cpu_bruteforce:
        return by_metric(m, &kCpuBruteforceEuclidean, &kCpuBruteforceCosine,
                         &kCpuBruteforceCorrelation, &kCpuBruteforceInnerProduct);
    case ExactFamily::cpu_flat:
        return by_metric(m, &kCpuFlatEuclidean, &kCpuFlatCosine, &kCpuFlatCorrelation,
                         &kCpuFlatInnerProduct);
    case ExactFamily::cuda_exact:
        return by_metric(m, &kCudaExactEuclidean, &kCudaExactCosine, &kCudaExactCorrelation,
                         &kCudaExactInnerProduct);
    case ExactFamily::cuda_flat:
        return by_metric(m, &kCudaFlatEuclidean, &kCudaFlatCosine, &kCudaFlatCorrelation,
                         &kCudaFlatInnerProduct);
    case ExactFamily::cuda_bruteforce:
        return by_metric(m, &kCudaBruteforceEuclidean, &kCudaBruteforceCosine,
                         &kCudaBruteforceCorrelation, &kCudaBruteforceInnerProduct);
    }
    // The switch has no default label, so compilers that warn about unhandled enumerators can
    // point out a new family; this return covers values outside the enum.
    return nullptr;
}

const CalibrationTable<IvfFlatParams>* ivf_flat_table(TunedMetric m) {
    return by_metric(m, &kIvfFlatEuclidean, &kIvfFlatCosine, &kIvfFlatCorrelation,
                     &kIvfFlatInnerProduct);
}
const CalibrationTable<IvfpqParams>* ivfpq_table(TunedMetric m) {
    return by_metric(m, &kIvfpqEuclidean, &kIvfpqCosine, &kIvfpqCorrelation, &kIvfpqInnerProduct);
}
// Takes no metric: one table serves them all, and the result is never null.
const CalibrationTable<IvfpqFastscanParams>* ivfpq_fastscan_table() { return &kIvfpqFastscan; }
const CalibrationTable<IvfBatchParams>* cuvs_ivf_batch_table() { return &kCuvsIvfBatchSize; }

const CalibrationTable<FaissHnswParams>* faiss_hnsw_table(TunedMetric m) {
    return by_metric(m, &kFaissHnswEuclidean, &kFaissHnswCosine, &kFaissHnswCorrelation,
                     &kFaissHnswInnerProduct);
}
const CalibrationTable<CagraParams>* cagra_table(TunedMetric m) {
    // The template argument is spelled out because P cannot be deduced from a plain nullptr.
    // Correlation has no table here, so lookup reports a miss for it.
    return by_metric<CagraParams>(m, &kCuvsCagraEuclidean, &kCuvsCagraCosine, nullptr,
                                  &kCuvsCagraInnerProduct);
}
const CalibrationTable<CuvsHnswParams>* cuvs_hnsw_table(TunedMetric m) {
    return by_metric(m, &kCuvsHnswEuclidean, &kCuvsHnswCosine, &kCuvsHnswCorrelation,
                     &kCuvsHnswInnerProduct);
}

const CalibrationTable<VamanaParams>* vamana_table(TunedMetric m) {
    return by_metric(m, &kVamanaEuclidean, &kVamanaCosine, &kVamanaCorrelation,
                     &kVamanaInnerProduct);
}
// For correlation on cuda, pruned_graph_lookup may call this twice: first for correlation, then
// for cosine if no row matched.
const CalibrationTable<NsgParams>* native_nsg_table(TunedMetric m) {
    return by_metric(m, &kNativeNsgEuclidean, &kNativeNsgCosine, &kNativeNsgCorrelation,
                     &kNativeNsgInnerProduct);
}
const CalibrationTable<CuvsNndescentParams>* cuvs_nndescent_table(TunedMetric m) {
    // Only Euclidean and cosine can give a hit; the other two metrics have no table.
    return by_metric<CuvsNndescentParams>(m, &kCuvsNndescentEuclidean, &kCuvsNndescentCosine,
                                          nullptr, nullptr);
}
const CalibrationTable<CpuNndescentParams>* cpu_nndescent_table(TunedMetric m) {
    return by_metric(m, &kCpuNndescentEuclidean, &kCpuNndescentCosine, &kCpuNndescentCorrelation,
                     &kCpuNndescentInnerProduct);
}

}  // namespace tuning
}  // namespace vondrel
