/*
 * Chooses the HNSW build and search parameters for FAISS on the CPU. tune_faiss_hnsw classifies
 * the request and looks for a calibration row; on a miss it falls back to heuristics that depend
 * on metric, size, dimension and k. The result is stored as the requested_ values, then arguments
 * given by the caller replace it one by one and limits are applied. Those limits run in order,
 * since the bound on ef_construction needs the final m.
 */
#include "tuning/faiss_hnsw_tuner.h"

#include <algorithm>

#include "tuning/tuner_common.h"
#include "tuning/tuner_tables.h"

namespace vondrel {
namespace tuning {
namespace {

// 64-bit so that products such as 4 * k1 cannot overflow: k = 600000000 gives 2400000000, beyond
// int32_t. Values are saturated only when stored in the result.
struct HnswParams {
    int64_t m, ef_construction, ef_search;
};

// Listed in metric order: euclidean, cosine, correlation, inner_product.
constexpr std::string_view kHnswSources[4] = {
    "hpc_hnsw_cpu12_euclidean_20260630_161409", "hpc_hnsw_cpu12_cosine_20260701_082849",
    "hpc_hnsw_cpu12_correlation_20260701_090337",
    "hpc_hnsw_cpu12_inner_product_20260701_090337"};

// Euclidean fallback for large data by recall bucket (0.90, 0.95, 0.99) and
// size class of k (small, mid, large); ef_search floors, raised to k later
// except where the class fixes it (mid k <= 50 by definition).
struct HeuristicCell {
    int64_t m, ef_construction, ef_search_floor;
    bool raise_to_k;
};
// First index is the recall tier, second the size class of k. Tier 1 with k = 30 reads {12, 60,
// 50, false}, so ef_search is 50, already enough for that class.
constexpr HeuristicCell kLowDim[3][3] = {
    {{6, 30, 15, true}, {8, 40, 35, true}, {12, 60, 75, true}},
    {{8, 40, 20, true}, {12, 60, 50, false}, {12, 60, 100, true}},
    {{12, 60, 30, true}, {16, 80, 75, false}, {16, 80, 100, true}}};
constexpr HeuristicCell kHighDim[3][3] = {
    {{8, 30, 15, true}, {8, 40, 35, true}, {12, 60, 75, true}},
    {{8, 40, 25, true}, {12, 60, 50, false}, {16, 80, 100, true}},
    {{12, 60, 40, true}, {16, 80, 75, false}, {24, 120, 150, true}}};

}  // namespace

HnswTuning tune_faiss_hnsw(int32_t n, int32_t p, int32_t k, const std::string& metric,
                           double target_recall, int32_t m, int32_t ef_construction,
                           int32_t ef_search, bool manual) {
    HnswTuning t;
    const int64_t k1 = count_or_one(k);
    // A missing k counts as small and never as large.
    t.small_k = is_na(k) || k <= 15;
    t.large_k = !is_na(k) && k >= 100;
    t.large_n = !is_na(n) && n >= 50000;
    // The NA test is needed because R's missing integer is the smallest int and would otherwise
    // pass as low-dimensional.
    t.low_dim = !is_na(p) && p <= 64;
    t.high_dim = !is_na(p) && p >= 256;
    t.non_euclidean = metric != "euclidean";
    const TuningClass c = classify_request(n, p, static_cast<int32_t>(k1), target_recall);
    const TunedMetric mt = tuned_metric_of(metric);

    HnswParams tuned{};
    BenchmarkOutcome outcome;
    const auto* row = mt == TunedMetric::other
                          ? nullptr
                          : lookup(faiss_hnsw_table(mt), "cpu", c.shape_group, c.k_bucket,
                                   c.target_recall_code);
    if (row) {
        // An HNSW search cannot return k neighbours from a shorter candidate list, so a calibrated
        // ef_search below k is raised to k.
        tuned = {row->params.m, row->params.ef_construction,
                 std::max<int64_t>(row->params.ef_search, k1)};
        outcome.record_hit(row->benchmark_basis, metric_entry(kHnswSources, mt),
                           calibration_rule_id("cpu", "hnsw", metric_part_of(mt, metric),
                                               c.shape_group, c.k_bucket, c.target_recall_code));
        // Set after record_hit so that this value stands. Manual requests never claim the target,
        // since the caller's own values may replace the calibrated ones.
        outcome.target_met =
            !manual && (basis_meets_target(outcome.basis) ||
                        outcome.basis.find("hit_all_shape_datasets") != std::string::npos);
    } else if (!t.non_euclidean) {
        const int ri = recall_tier(c.target_recall_code);
        // Classes are up to 15, 16 to 50, and above 50. The "large_k" in the rule name thus starts
        // at 51, while the reported large_k flag starts at 100.
        const int ki = t.small_k ? 0 : (k1 <= 50 ? 1 : 2);
        static constexpr const char* kSizeNames[3] = {"small_k", "mid_k", "large_k"};
        // Only large data with p up to 64 or from 256 uses the tables; widths between go on to the
        // general branches.
        if (t.large_n && (t.low_dim || t.high_dim)) {
            const HeuristicCell& cell = t.low_dim ? kLowDim[ri][ki] : kHighDim[ri][ki];
            // For low dimension, tier 1 and k = 150, the cell's floor of 100 is raised to 150;
            // with k = 80 it stays 100.
            tuned = {cell.m, cell.ef_construction,
                     cell.raise_to_k ? std::max(cell.ef_search_floor, k1) : cell.ef_search_floor};
            outcome.rule = std::string(recall_label_for(c.target_recall_code)) +
                           (t.low_dim ? "_large_low_dim_" : "_large_high_dim_") + kSizeNames[ki];
        } else if (t.small_k && !t.high_dim) {
            tuned = {24, 120, std::max<int64_t>(80, 4 * k1)};
            outcome.rule = "small_k_speed";
        } else {
            // The factor of three takes over above k = 50: k = 100 gives 300, k = 40 gives 150.
            tuned = {32, 200, std::max<int64_t>(150, 3 * k1)};
            outcome.rule = "balanced_shape_metric";
        }
    } else if (t.small_k) {
        tuned = {32, 160, std::max<int64_t>(120, 4 * k1)};
        outcome.rule = "balanced_small_k_metric";
    } else if (t.large_k || t.high_dim) {
        tuned = {48, 240, std::max<int64_t>(220, 3 * k1)};
        outcome.rule = "high_recall_shape_metric";
    } else {
        tuned = {32, 200, std::max<int64_t>(150, 3 * k1)};
        outcome.rule = "balanced_shape_metric";
    }

    // These hold the tuned choice before the caller's arguments and the limits below.
    t.requested_m = saturate_int32(tuned.m);
    t.requested_ef_construction = saturate_int32(tuned.ef_construction);
    t.requested_ef_search = saturate_int32(tuned.ef_search);

    // A missing m takes the tuned one, and the result is kept within 2 to 256: 1 becomes 2 and
    // 1000 becomes 256.
    const int64_t m_applied =
        std::min<int64_t>(std::max<int64_t>(is_na(m) ? tuned.m : m, 2), 256);
    int64_t efc = is_na(ef_construction) ? tuned.ef_construction : ef_construction;
    // Capped at 4096, then raised to at least m: a request of 40 with m = 64 becomes 64.
    efc = std::max<int64_t>(std::min<int64_t>(efc, 4096), m_applied);
    int64_t efs = is_na(ef_search) ? tuned.ef_search : ef_search;
    // The cap grows with k so it can never fall below the floor of k. For k = 10 a request of
    // 10000 becomes 4096; for k = 5000 a request of 100 becomes 5000.
    efs = std::max<int64_t>(std::min<int64_t>(efs, std::max<int64_t>(4096, k1)), k1);
    t.m = saturate_int32(m_applied);
    t.ef_construction = saturate_int32(efc);
    t.ef_search = saturate_int32(efs);

    t.rule = outcome.rule;
    // Manual outranks a calibration hit here, while `rule` still names the row or heuristic that
    // supplied the tuned values.
    t.policy = manual ? "manual_options"
                      : (outcome.hit ? "auto_shape_metric_target_recall" : "auto_shape_metric");
    t.shape_group.assign(c.shape_group);
    t.k_bucket = c.k_bucket;
    t.target_recall_code = c.target_recall_code;
    t.benchmark_basis = outcome.basis;
    t.benchmark_source = outcome.source;
    t.tuning_benchmark_target_met = outcome.target_met;
    t.target_recall = c.target_recall;
    return t;
}

}  // namespace tuning
}  // namespace vondrel
