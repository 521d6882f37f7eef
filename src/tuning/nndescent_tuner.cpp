/*
 * Picks NN-descent parameters in stages: defaults computed from the counts, then a benchmark row
 * where one matches, then limits that keep the values consistent with each other. The cuVS tuner
 * also puts the caller's values ahead of the tuned ones before limiting them, while the CPU tuner
 * takes no overrides and the FAISS tuner works from k alone without a table. Limits are applied in
 * order, since the bound of a later parameter uses the applied value of an earlier one. The tuners
 * share no changing state, so they can be called in any order.
 */
#include "tuning/nndescent_tuner.h"

#include <algorithm>

#include "tuning/tuner_common.h"
#include "tuning/tuner_tables.h"

namespace vondrel {
namespace tuning {
// With manual set the table is skipped, so arguments left NA fall back to the computed defaults
// and not to a benchmark row.
CuvsNndescentTuning tune_cuvs_nndescent(int32_t n, int32_t p, int32_t k, const std::string& metric,
                                        double target_recall, int32_t graph_degree,
                                        int32_t intermediate_graph_degree,
                                        int32_t max_iterations, bool manual) {
    CuvsNndescentTuning t;
    // The counts are widened to 64 bits so that multiples of k and the limits built from them
    // cannot overflow before the final narrowing.
    const int64_t n1 = count_or_one(n);
    const int64_t k1 = count_or_one(k);
    const int64_t N = neighbour_cap(n1);
    t.tuning_large_n = n1 >= 1000000;
    t.tuning_small_k = k1 <= 10;
    t.tuning_large_k = k1 >= 100;
    const TuningClass c =
        classify_request(static_cast<int32_t>(n1), p, static_cast<int32_t>(k1), target_recall);
    const TunedMetric mt = tuned_metric_of(metric);

    // Starting values when no row matches: k 20 gives degree 20, intermediate degree 30 and 20
    // iterations.
    int64_t gd = k1, igd = ceil_count(3.0 * static_cast<double>(k1) / 2.0), iters = 20;
    BenchmarkOutcome outcome;
    // Size goes before small k: two million rows with k 5 are labelled large_graph_search.
    outcome.rule = (t.tuning_large_n || t.tuning_large_k)
                       ? "large_graph_search"
                       : (t.tuning_small_k ? "small_k_speed" : "balanced_graph_search");

    // Other metrics, inner product among them, keep the computed defaults.
    if (!manual && (mt == TunedMetric::euclidean || mt == TunedMetric::cosine ||
                    mt == TunedMetric::correlation)) {
        // Correlation reads the Euclidean rows.
        const auto* row = lookup(cuvs_nndescent_table(mt == TunedMetric::cosine ? mt : TunedMetric::euclidean), "", c.shape_group, c.k_bucket,
                                 c.target_recall_code);
        if (row) {
            gd = row->params.graph_degree;
            igd = row->params.intermediate_graph_degree;
            iters = row->params.max_iterations;
            const std::string rule = calibration_rule_id(
                "cuda", "nndescent", metric_part_of(mt, metric), c.shape_group, c.k_bucket,
                c.target_recall_code);
            if (mt == TunedMetric::euclidean) {
                outcome.record_hit(row->benchmark_basis,
                                   "hpc_nndescent_cuda_euclidean_20260630_173056", rule);
            } else {
                // Served from the Euclidean measurements.
                const std::string basis = std::string(row->benchmark_basis) + "_seeded_from_euclidean";
                // The suffix on the basis and the separate source names mark a row that was not
                // measured for this metric.
                outcome.record_hit(
                    basis,
                    mt == TunedMetric::cosine
                        ? "hpc_nndescent_cuda_cosine_validation_pending_seeded_from_euclidean_20260630_173056"
                        : "hpc_nndescent_cuda_correlation_validation_pending_seeded_from_euclidean_20260630_173056",
                    rule);
                // No recall was measured for this metric, so the target is not claimed as met.
                // This stands after record_hit so that the call cannot override it.
                outcome.target_met = false;
            }
        }
    }

    const int64_t gd_req = is_na(graph_degree) ? gd : graph_degree;
    // The upper limit is at least k1, which keeps the range valid when k exceeds N. A request of
    // 10 with k 15 is raised to 15.
    const int64_t gd_app = clamp_int64(gd_req, k1, std::max(k1, N));
    // Needs the applied graph degree, so it must follow the clamp above. With k 20 and a requested
    // degree of 64, the default of 30 is raised to 64.
    const int64_t igd_req =
        is_na(intermediate_graph_degree) ? std::max(gd_app, igd) : intermediate_graph_degree;
    const int64_t igd_app = clamp_int64(igd_req, gd_app, std::max(N, gd_app));
    const int64_t it_req = is_na(max_iterations) ? iters : max_iterations;
    t.graph_degree = saturate_int32(gd_app);
    t.intermediate_graph_degree = saturate_int32(igd_app);
    t.max_iterations = clamp_to_int32(it_req, 1, 200);
    // The requested_* fields hold the values before limiting: 500 iterations are reported as 500
    // requested and 200 applied.
    t.requested_graph_degree = saturate_int32(gd_req);
    t.requested_intermediate_graph_degree = saturate_int32(igd_req);
    t.requested_max_iterations = saturate_int32(it_req);
    t.fields = tuner_result_fields(c, metric, outcome,
                                   manual ? "manual_options" : "auto_shape_k_target_recall");
    t.fields.tuning_backend = "cuda";
    t.fields.tuning_method = "nndescent";
    return t;
}

CpuNndescentTuning tune_cpu_nndescent(int32_t n, int32_t p, int32_t k, const std::string& metric,
                                      double target_recall) {
    CpuNndescentTuning t;
    const int64_t n1 = count_or_one(n);
    const int64_t k1 = count_or_one(k);
    const int64_t N = neighbour_cap(n1);
    t.tuning_large_n = n1 >= 50000;
    t.tuning_small_k = k1 <= 29;
    const TuningClass c =
        classify_request(static_cast<int32_t>(n1), p, static_cast<int32_t>(k1), target_recall);
    const TunedMetric mt = tuned_metric_of(metric);

    // At least 15 spare places beyond k, and 2.5 times k up to 160: k 20 gives 50, k 100 gives 160
    // and k 200 gives 215, each cut to N.
    int64_t pool = std::min<int64_t>(
        N, std::max<int64_t>(k1 + 15,
                             std::min<int64_t>(160, ceil_count(2.5 * static_cast<double>(k1)))));
    // The 12 * k1 term wins for most k (k 20: 240 against 200); for small k the pool term does (k
    // 5: pool 20, so 80 against 60).
    int64_t candidates = std::min<int64_t>(N, std::max<int64_t>(4 * pool, 12 * k1));
    int64_t iters, projections;
    BenchmarkOutcome outcome;
    // Large inputs trade one iteration for two more random projections.
    if (t.tuning_large_n) {
        iters = k1 < 30 ? 4 : 3;
        projections = 8;
        outcome.rule = "large_n_random_projection_seed";
    } else {
        iters = k1 < 30 ? 5 : 4;
        projections = 6;
        outcome.rule = "balanced_random_projection_seed";
    }

    // metric_entry picks the source by metric, so the order here must stay euclidean, cosine,
    // correlation, inner product.
    static constexpr std::string_view kSources[4] = {
        "hpc_nndescent_cpu12_euclidean_20260630_161409",
        "hpc_nndescent_cpu12_cosine_20260701_090337",
        "hpc_nndescent_cpu12_correlation_20260701_090337",
        "hpc_nndescent_cpu12_inner_product_20260701_090337"};
    if (mt != TunedMetric::other) {
        const auto* row = lookup(cpu_nndescent_table(mt), "", c.shape_group, c.k_bucket,
                                 c.target_recall_code);
        if (row) {
            pool = row->params.pool_size;
            iters = row->params.n_iters;
            candidates = row->params.max_candidates;
            projections = row->params.n_random_projections;
            outcome.record_hit(row->benchmark_basis, metric_entry(kSources, mt),
                               calibration_rule_id("cpu", "nndescent", metric_part_of(mt, metric),
                                                   c.shape_group, c.k_bucket,
                                                   c.target_recall_code));
        }
    }

    // A table row is not cut to this n, so the pool is capped again. It has to come before the
    // candidates, whose lower limit it is: with N 30, a pool of 50 and 200 candidates both end at
    // 30.
    const int64_t pool_app = std::min(pool, N);
    t.pool_size = saturate_int32(pool_app);
    t.max_candidates = clamp_to_int32(candidates, pool_app, N);
    t.n_iters = saturate_int32(iters);
    t.n_random_projections = saturate_int32(projections);
    t.fields = tuner_result_fields(c, metric, outcome, "auto_shape_k_target_recall");
    return t;
}

FaissNndescentTuning tune_faiss_nndescent(int32_t k, int32_t graph_k, int32_t n_iter,
                                          int32_t search_l, bool manual) {
    FaissNndescentTuning t;
    const int64_t k1 = count_or_one(k);
    t.k_class = k_only_tuning(k1, manual, "large_k_graph_search");
    // k 20 gives 100 and k 80 gives 160. For k 600 the default of 1200 is cut to 1024, while
    // search_l below still becomes 1200 because it takes the larger of gk and 2 * k1.
    const int64_t gk = clamp_int64(is_na(graph_k) ? std::max<int64_t>(100, 2 * k1) : graph_k, k1,
                               std::max<int64_t>(1024, k1));
    t.graph_k = saturate_int32(gk);
    t.n_iter = clamp_to_int32(is_na(n_iter) ? 20 : n_iter, 1, 100);
    t.search_l = clamp_to_int32(is_na(search_l) ? std::max(gk, 2 * k1) : search_l, k1,
                                std::max<int64_t>(4096, k1));
    return t;
}

}  // namespace tuning
}  // namespace vondrel
