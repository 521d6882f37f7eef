/*
 * Chooses the degree, seed-graph width and related settings of pruned neighbour graphs. The NSG
 * and Vamana tuners share one path: the request is sanitised and classified, a heuristic rule is
 * set, a calibration row may replace it, the caller's options override tuned values, and the
 * results are clamped to the row count and a cap. The heuristic rule must be in the outcome before
 * the lookup, because a hit overwrites it and a miss leaves it. The FAISS NSG tuner stands apart,
 * working from k and the caller's options without any table.
 */
#include "tuning/pruned_graph_tuner.h"

#include <algorithm>
#include <cmath>

#include "tuning/tuner_common.h"
#include "tuning/tuner_tables.h"

namespace vondrel {
namespace tuning {
namespace {

// Source ids reported on a hit. The views point at string literals, which live for the whole
// program, and record_hit copies the text into the outcome.
struct PrunedGraphSources {
    std::string_view euclidean_cpu, euclidean_cuda, cosine_cpu, cosine_cuda, correlation_cpu,
        correlation_cuda_from_cosine, inner_product_cpu, inner_product_cuda_from_cosine;
};

// Filled by position, so the strings must follow the member order: a swapped pair still compiles
// but reports the wrong run.
constexpr PrunedGraphSources kNsgSources = {
    "hpc_nsg_cpu12_euclidean_20260630_161409",
    "hpc_nsg_cuda_euclidean_20260702_013830",
    "hpc_nsg_cpu12_cosine_20260701_090337",
    "hpc_nsg_cuda_cosine_20260702_211910",
    "hpc_nsg_cpu12_correlation_20260701_090337",
    "hpc_nsg_cuda_correlation_validation_pending_seeded_from_cosine_20260702_211910",
    "hpc_nsg_cpu12_inner_product_20260701_090337",
    "hpc_nsg_cuda_inner_product_validation_pending_seeded_from_cosine_20260702_211910"};
constexpr PrunedGraphSources kVamanaSources = {
    "hpc_vamana_cpu12_euclidean_20260630_161409",
    "hpc_vamana_cuda_euclidean_20260702_042943",
    "hpc_vamana_cpu12_cosine_20260701_090337",
    "hpc_vamana_cuda_cosine_20260702_232209",
    "hpc_vamana_cpu12_correlation_20260701_090337",
    "hpc_vamana_cuda_correlation_validation_pending_seeded_from_cosine_20260702_232209",
    "hpc_vamana_cpu12_inner_product_20260701_090337",
    "hpc_vamana_cuda_inner_product_validation_pending_seeded_from_cosine_20260702_232209"};

// The device-keyed lookup shared by the NSG and Vamana tuners, with the
// correlation-from-cosine fallback on "cuda". Fills outcome on a hit.
template <typename P, typename TableFor>
const CalibrationRow<P>* pruned_graph_lookup(TableFor table_for, const PrunedGraphSources& src,
                                             std::string_view family, TunedMetric mt,
                                             const std::string& metric, const std::string& device,
                                             const TuningClass& c, bool manual,
                                             BenchmarkOutcome& outcome) {
    if (mt == TunedMetric::other) return nullptr;
    const bool cpu = device == "cpu";
    const bool cuda = device == "cuda";
    auto find = [&](TunedMetric table_metric) {
        return lookup(table_for(table_metric), device, c.shape_group, c.k_bucket,
                      c.target_recall_code);
    };
    // Takes the requested metric even when a cosine row answers, so a seeded correlation hit still
    // passes correlation as its metric part.
    const std::string rule = calibration_rule_id(device, family, metric_part_of(mt, metric),
                                                 c.shape_group, c.k_bucket, c.target_recall_code);
    auto by_rule = [&](const CalibrationRow<P>* row, std::string_view source) {
        outcome.record_hit(row->benchmark_basis, source, rule);
        // record_hit derives target_met from the basis alone, so the manual check has to come
        // after it.
        outcome.target_met = outcome.target_met && !manual;
        return row;
    };
    // For rows that stem from cosine runs: record_hit may set target_met from the basis, so it is
    // cleared afterwards.
    auto seeded = [&](const CalibrationRow<P>* row, std::string basis, std::string_view source) {
        outcome.record_hit(basis, source, rule);
        outcome.target_met = false;
        return row;
    };

    switch (mt) {
    case TunedMetric::euclidean:
    case TunedMetric::cosine: {
        const auto* row = find(mt);
        if (!row) return nullptr;
        const bool euc = mt == TunedMetric::euclidean;
        const std::string_view source = cuda ? (euc ? src.euclidean_cuda : src.cosine_cuda)
                                             : (euc ? src.euclidean_cpu : src.cosine_cpu);
        return by_rule(row, source);
    }
    case TunedMetric::correlation: {
        if (const auto* row = find(mt)) return by_rule(row, src.correlation_cpu);
        // Only cuda borrows from the cosine table; the suffix added to the basis tells such a hit
        // from a direct correlation one.
        if (!cuda) return nullptr;
        const auto* row = find(TunedMetric::cosine);
        if (!row) return nullptr;
        return seeded(row, std::string(row->benchmark_basis) + "_seeded_from_cosine",
                      src.correlation_cuda_from_cosine);
    }
    case TunedMetric::inner_product: {
        if (!cpu && !cuda) return nullptr;
        const auto* row = find(mt);
        if (!row) return nullptr;
        if (cpu) return by_rule(row, src.inner_product_cpu);
        // The "cuda" inner-product rows are seeded from the cosine runs.
        if (row->benchmark_basis.find("seeded_from_cosine") == std::string_view::npos)
            return nullptr;
        return seeded(row, std::string(row->benchmark_basis), src.inner_product_cuda_from_cosine);
    }
    default:
        return nullptr;
    }
}

struct PrunedGraphRequest {
    int64_t n1, p1, k1, N;
    bool large_n, large_k, high_dim, hnsw_seeding;
    TuningClass c;
};

// Sanitises the counts first, so NA, zero and negative values become 1 before any threshold is
// tested. N is the most neighbours a row can have: n = 10 gives 9, and n = 1 still gives 1.
PrunedGraphRequest classify_pruned_graph(int32_t n, int32_t p, int32_t k,
                                         const std::string& device, double target_recall) {
    PrunedGraphRequest q;
    q.n1 = count_or_one(n);
    q.p1 = count_or_one(p);
    q.k1 = count_or_one(k);
    q.N = neighbour_cap(q.n1);
    q.large_n = q.n1 >= 50000;
    q.large_k = q.k1 >= 50;
    q.high_dim = q.p1 >= 128;
    // Needs all three conditions: n = 100000 with p = 200 turns it on for cpu but not for cuda.
    q.hnsw_seeding = device == "cpu" && q.large_n && q.high_dim;
    q.c = classify_request(static_cast<int32_t>(q.n1), static_cast<int32_t>(q.p1),
                           static_cast<int32_t>(q.k1), target_recall);
    return q;
}

// Miss value of the seed-graph width (NSG graph_k, Vamana search_l).
int64_t seed_width_fallback(const PrunedGraphRequest& q, int64_t r0, int64_t factor) {
    // factor plays no part with HNSW seeding: r0 = 32 and k1 = 15 give max(64, 64, 15) = 64.
    // Without it, r0 = 64 and factor 3 give max(96, 192, 15) = 192.
    if (q.hnsw_seeding) return std::max<int64_t>({q.large_k ? 96 : 64, 2 * r0, q.k1});
    return std::max<int64_t>({96, factor * r0, q.k1});
}

// Manual options name their own rule and never claim the measured target.
TunerResultFields pruned_graph_fields(const PrunedGraphRequest& q, const std::string& metric,
                                      const BenchmarkOutcome& outcome, bool manual,
                                      const std::string& manual_rule) {
    TunerResultFields f = tuner_result_fields(
        q.c, metric, outcome, manual ? "manual_options" : "auto_shape_k_metric_target_recall");
    if (manual) f.tuning_rule = manual_rule;
    f.tuning_benchmark_target_met = outcome.target_met && !manual;
    return f;
}

}  // namespace

NativeNsgTuning tune_native_nsg(int32_t n, int32_t p, int32_t k, const std::string& metric,
                                const std::string& device, double target_recall, int32_t r,
                                int32_t graph_k) {
    NativeNsgTuning t;
    const PrunedGraphRequest q = classify_pruned_graph(n, p, k, device, target_recall);
    const TunedMetric mt = tuned_metric_of(metric);
    const bool ip = mt == TunedMetric::inner_product;
    const bool manual = !is_na(r) || !is_na(graph_k);
    t.tuning_large_k = q.large_k;
    t.tuning_high_dim = q.high_dim;
    t.graph_k_cap = device == "cuda" ? 255 : 512;
    t.seed_backend = q.hnsw_seeding ? "faiss_hnsw" : "exact";

    // HNSW seeding with k below 50 is tested first, so it yields 32 even for inner product, which
    // otherwise gets 64.
    int64_t r_tuned = (q.hnsw_seeding && !q.large_k) ? 32 : ((q.large_k || ip || q.high_dim) ? 64 : 48);
    BenchmarkOutcome outcome;
    if (ip) outcome.rule = "inner_product_" + device + "_nsg_candidate_refine";
    else if (q.high_dim || q.large_k) outcome.rule = "high_recall_" + device + "_nsg";
    else outcome.rule = "balanced_" + device + "_nsg";

    const auto* row = pruned_graph_lookup<NsgParams>(native_nsg_table, kNsgSources, "nsg", mt,
                                                     metric, device, q.c, manual, outcome);
    if (row) r_tuned = row->params.r;

    const int64_t r_req = clamp_int64(is_na(r) ? r_tuned : r, 2, 256);
    const int64_t r0 = std::min(r_req, q.N);
    // Needs r0, so the degree is settled first: without a row, a manual r = 100 and factor 2
    // propose a width of 200 for small k. A matched row's graph_k does not follow a manual r.
    const int64_t gk_tuned =
        row ? row->params.graph_k : seed_width_fallback(q, r0, (ip || q.high_dim) ? 3 : 2);
    // The upper bound rises to k1 because clamp_int64 returns hi when the bounds cross. On cuda k1
    // = 300 thus requests 300, and seed_k then cuts it to 255, so graph_k can end below k.
    const int64_t gk_req =
        clamp_int64(is_na(graph_k) ? gk_tuned : graph_k, q.k1, std::max<int64_t>(q.k1, t.graph_k_cap));
    const int64_t seed_k = std::min<int64_t>({q.N, t.graph_k_cap, gk_req});
    t.requested_r = saturate_int32(r_req);
    t.requested_graph_k = saturate_int32(gk_req);
    t.graph_k = saturate_int32(seed_k);
    // Pruning selects from the seed graph's neighbours, so the degree may not exceed its width: r0
    // = 64 with seed_k = 40 becomes 40.
    t.r = saturate_int32(std::min(r0, seed_k));
    t.fields = pruned_graph_fields(q, metric, outcome, manual, "manual_" + device + "_nsg");
    return t;
}

VamanaTuning tune_vamana(int32_t n, int32_t p, int32_t k, const std::string& metric,
                         const std::string& device, double target_recall, int32_t r,
                         int32_t search_l, double alpha) {
    VamanaTuning t;
    const PrunedGraphRequest q = classify_pruned_graph(n, p, k, device, target_recall);
    const TunedMetric mt = tuned_metric_of(metric);
    // NA, NaN and infinite values count as not given, so they do not make the result manual.
    const bool alpha_given = std::isfinite(alpha);
    const bool manual = !is_na(r) || !is_na(search_l) || alpha_given;
    t.tuning_large_k = q.large_k;
    t.tuning_high_dim = q.high_dim;
    t.seed_backend = q.hnsw_seeding ? "faiss_hnsw" : "exact";

    // Unlike in the NSG tuner, inner product raises neither the degree nor the factor passed to
    // seed_width_fallback.
    int64_t r_tuned = (q.hnsw_seeding && !q.large_k) ? 32 : ((q.large_k || q.high_dim) ? 64 : 48);
    double alpha_tuned = 1.2;
    BenchmarkOutcome outcome;
    if (mt == TunedMetric::inner_product) outcome.rule = "inner_product_vamana_candidate_refine";
    else if (q.high_dim || q.large_k) outcome.rule = "high_recall_vamana";
    else outcome.rule = "balanced_vamana";

    const auto* row = pruned_graph_lookup<VamanaParams>(vamana_table, kVamanaSources, "vamana",
                                                        mt, metric, device, q.c, manual, outcome);
    if (row) {
        r_tuned = row->params.r;
        alpha_tuned = row->params.alpha;
    }

    const int64_t r_req = clamp_int64(is_na(r) ? r_tuned : r, 2, 256);
    const int64_t r0 = std::min(r_req, q.N);
    const int64_t sl_tuned = row ? row->params.search_l : seed_width_fallback(q, r0, 2);
    const int64_t sl_req =
        clamp_int64(is_na(search_l) ? sl_tuned : search_l, q.k1, std::max<int64_t>(512, q.k1));
    const int64_t seed_k = std::min<int64_t>({q.N, 512, sl_req});
    t.requested_r = saturate_int32(r_req);
    t.requested_search_l = saturate_int32(sl_req);
    t.search_l = saturate_int32(seed_k);
    t.r = saturate_int32(std::min(r0, seed_k));
    // A finite alpha below 1 is replaced yet still counts as a manual option.
    t.requested_alpha = (alpha_given && alpha >= 1.0) ? alpha : alpha_tuned;
    t.alpha = std::min(t.requested_alpha, 2.0);
    // Only a row's alpha can still be below 1 here: given values below 1 were replaced, and the
    // default is 1.2.
    if (t.alpha < 1.0) t.alpha = 1.0;
    t.fields = pruned_graph_fields(q, metric, outcome, manual, "manual_" + device + "_vamana");
    return t;
}

// manual comes from the caller and changes just the reported policy; it is not derived from r,
// search_l or build_type.
FaissNsgTuning tune_faiss_nsg(int32_t k, int32_t r, int32_t search_l, int32_t build_type,
                              bool manual) {
    FaissNsgTuning t;
    const int64_t k1 = count_or_one(k);
    t.k_class = k_only_tuning(k1, manual, "large_k_search_l");
    t.r = clamp_to_int32(is_na(r) ? 48 : r, 2, 512);
    // By default k = 100 gives 400, k = 2000 gives 8000 cut to 4096, and k = 5000 gives 5000
    // because both bounds are then k1.
    t.search_l = clamp_to_int32(is_na(search_l) ? std::max<int64_t>(200, 4 * k1) : search_l, k1,
                                std::max<int64_t>(4096, k1));
    // NA needs its own test: it is the smallest int32 and would otherwise fall to 0 with the
    // negative values.
    t.build_type = (is_na(build_type) || build_type > 0) ? 1 : 0;
    return t;
}

}  // namespace tuning
}  // namespace vondrel
