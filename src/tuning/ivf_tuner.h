// List and probe counts of the inverted-file routes: the shared heuristics,
// the FAISS IVF tuner (IVF-Flat, IVF-PQ, IVF-PQ fast scan on "cpu" or "cuda")
// and the CUDA IVF-Flat tuner.
//
// Values that FAISS 1.7.3 cannot take pass through unchanged (the FAISS routes
// clamp them): a table pq_m that does not divide the dimension, pq_nbits 8
// with fewer than 256 x 39 training rows, ivfpq_fastscan_bbs 0 (library
// default block size) and refine factor 0 (no refinement); nprobe may equal
// nlist (an exhaustive probe).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tuning/tuner_common.h"

namespace vondrel {
namespace tuning {

int32_t ivf_nlist_default(int32_t n, int32_t k);
int32_t ivf_nprobe_default(int32_t nlist, int32_t k, std::string_view metric);

// Groups of the IVF-PQ fast-scan tables, of the normalised n and the raw p.
std::string_view ivfpq_fastscan_shape_group_for(int32_t n1, int32_t p);

// requested_* and applied counts; NA requests leave the tuned values.
struct IvfCounts {
    int32_t nlist;
    int32_t nprobe;
    int32_t requested_nlist;
    int32_t requested_nprobe;
};
IvfCounts clamp_ivf_counts(int32_t nlist_tuned, int32_t nprobe_tuned, int32_t nlist_arg,
                           int32_t nprobe_arg, int32_t n1);

struct FaissIvfTuning {
    IvfCounts counts;
    int32_t pq_m;  // NA unless an IVF-PQ or fast-scan row matched
    int32_t pq_nbits;
    int32_t ivfpq_fastscan_refine_factor;
    int32_t ivfpq_fastscan_bbs;
    int32_t cuvs_ivf_batch_size;
    TunerResultFields fields;  // with tuning_metric_aware, tuning_backend, tuning_method
    bool tuning_large_n;
    bool tuning_small_k;
    bool tuning_large_k;
};

FaissIvfTuning tune_faiss_ivf(int32_t n, int32_t p, int32_t k, const std::string& metric,
                              double target_recall, const std::string& device,
                              const std::string& ivf_kind, int32_t nlist, int32_t nprobe,
                              bool manual);

struct CudaIvfTuning {
    IvfCounts counts;
    // With tuning_rule_basis and tuning_metric_aware; the shape group is
    // also reported as tuning_cuda_shape_group.
    TunerResultFields fields;
};

CudaIvfTuning tune_cuda_ivf(int32_t n, int32_t p, int32_t k, const std::string& metric,
                            double target_recall, int32_t nlist, int32_t nprobe, bool manual);

}  // namespace tuning
}  // namespace vondrel
