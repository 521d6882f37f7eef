// Which calibration table each tuner reads, by route family and metric.
// nullptr means the family has no table for that metric (no lookup).
#pragma once

#include "tuning/calibration_table.h"
#include "tuning/tuner_metric.h"

namespace vondrel {
namespace tuning {

enum class ExactFamily { cpu_exact, cpu_bruteforce, cpu_flat, cuda_exact, cuda_flat, cuda_bruteforce };

const CalibrationTable<ExactSearchParams>* exact_search_table(ExactFamily family, TunedMetric m);

const CalibrationTable<IvfFlatParams>* ivf_flat_table(TunedMetric m);
const CalibrationTable<IvfpqParams>* ivfpq_table(TunedMetric m);
const CalibrationTable<IvfpqFastscanParams>* ivfpq_fastscan_table();
const CalibrationTable<IvfBatchParams>* cuvs_ivf_batch_table();

const CalibrationTable<FaissHnswParams>* faiss_hnsw_table(TunedMetric m);
const CalibrationTable<CagraParams>* cagra_table(TunedMetric m);
const CalibrationTable<CuvsHnswParams>* cuvs_hnsw_table(TunedMetric m);

const CalibrationTable<VamanaParams>* vamana_table(TunedMetric m);
const CalibrationTable<NsgParams>* native_nsg_table(TunedMetric m);
const CalibrationTable<CuvsNndescentParams>* cuvs_nndescent_table(TunedMetric m);
const CalibrationTable<CpuNndescentParams>* cpu_nndescent_table(TunedMetric m);

// Lookup that tolerates a family without a table.
template <typename P>
const CalibrationRow<P>* lookup(const CalibrationTable<P>* table, std::string_view device,
                                std::string_view group, int32_t k_bucket, int32_t code) {
    return table ? find_calibration_row(*table, device, group, k_bucket, code) : nullptr;
}

}  // namespace tuning
}  // namespace vondrel
