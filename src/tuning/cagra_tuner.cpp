/*
 * Picks the build and search parameters of CAGRA graphs and of HNSW indexes made from them. Both
 * tuners classify the request by shape, k and target recall, look for a calibrated table row and
 * fall back to heuristics. A value given by the caller replaces the tuned one, and the result is
 * then clamped to a usable range; both the requested and the applied value are returned. The HNSW
 * tuner runs the CAGRA tuner first and reuses its intermediate degree and compact-build flag.
 */
#include "tuning/cagra_tuner.h"

#include <algorithm>

#include "tuning/tuner_common.h"
#include "tuning/tuner_tables.h"

namespace vondrel {
namespace tuning {
namespace {

// The search resumes after the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty, since an empty string matches at every position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

// NA in one of the four parameter arguments means "not given". `manual` skips the calibration
// tables, but the heuristics still fill whatever the caller left out.
CagraTuning tune_cuvs_cagra(int32_t n, int32_t p, int32_t k, const std::string& metric_arg,
                            double target_recall, int32_t graph_degree,
                            int32_t intermediate_graph_degree, int32_t search_width,
                            int32_t itopk_size, bool manual) {
    CagraTuning t;
    // Held in 64 bits so that k1 + 1 and 2 * gd cannot overflow.
    const int64_t n1 = count_or_one(n);
    const int32_t p1 = count_or_one(p);
    const int64_t k1 = count_or_one(k);
    const std::string metric = metric_arg.empty() ? std::string("euclidean") : metric_arg;
    const TunedMetric mt = tuned_metric_of(metric);
    // The flags for small n, small k and high dimension look at the raw arguments: a missing n or
    // k counts as small, a missing p is not high-dimensional.
    t.tuning_large_n = n1 >= 1000000;
    t.tuning_small_n = is_na(n) || n <= 5000;
    t.tuning_high_dim = !is_na(p) && p >= 1024;
    t.tuning_small_k = is_na(k) || k <= 10;
    t.tuning_large_k = !is_na(k) && k >= 100;
    const TuningClass c = classify_request(static_cast<int32_t>(n1), p1, static_cast<int32_t>(k1),
                                           target_recall);

    BenchmarkOutcome outcome;
    bool compact = false;
    // Only small k can be compact. The rule name for a million rows wins over the compact one, so
    // 2000000 rows by 2048 columns at k = 10 report "large_n_graph_recall" with compact still
    // true.
    if (k1 <= 10) {
        compact = t.tuning_high_dim || t.tuning_small_n;
        outcome.rule = n1 >= 1000000 ? "large_n_graph_recall"
                                     : (compact ? "small_k_compact_cagra_build" : "small_k_graph_speed");
    } else if (n1 >= 1000000) {
        outcome.rule = k1 >= 100 ? "large_n_large_k_graph_recall" : "large_n_graph_recall";
    } else {
        outcome.rule = "balanced_graph_search";
    }

    // The search width stays 0 unless a table row or the caller sets it; the other three are set
    // in both branches below.
    int64_t gd, igd, itopk, sw = 0;
    if (compact) {
        gd = 32;
        igd = 64;
        itopk = 32;
    } else {
        // k = 15 gives degrees 64 and 128, k = 100 gives 101 and 202. The extra one keeps the
        // degree above k.
        gd = itopk = std::max<int64_t>(64, k1 + 1);
        igd = 2 * gd;
    }
    t.cagra_build_algo = "auto";

    if (!manual) {
        // Correlation shares the cosine table. Euclidean and unlisted metrics leave this null and
        // are served by the Euclidean lookup, which also catches a miss in the first table.
        const CalibrationTable<CagraParams>* first = nullptr;
        if (mt == TunedMetric::cosine || mt == TunedMetric::correlation)
            first = cagra_table(TunedMetric::cosine);
        else if (mt == TunedMetric::inner_product)
            first = cagra_table(TunedMetric::inner_product);
        const auto* row = lookup(first, "", c.shape_group, c.k_bucket, c.target_recall_code);
        if (!row)
            row = lookup(cagra_table(TunedMetric::euclidean), "", c.shape_group, c.k_bucket,
                         c.target_recall_code);
        // A row replaces all heuristic values at once, but `compact` keeps its heuristic value and
        // is still reported.
        if (row) {
            t.cagra_build_algo.assign(row->params.cagra_build_algo);
            gd = row->params.graph_degree;
            igd = row->params.intermediate_graph_degree;
            sw = row->params.search_width;
            itopk = row->params.itopk_size;
            std::string basis(row->benchmark_basis);
            // A correlation row may come from the cosine table, so its text is reworded to name
            // the metric actually asked for.
            if (mt == TunedMetric::correlation) replace_all(basis, "cosine", "correlation");
            std::string source;
            switch (mt) {
            case TunedMetric::euclidean: source = "hpc_cagra_cuda_euclidean_20260628_054710"; break;
            case TunedMetric::cosine:
                source = "hpc_cagra_cuda_cosine_seeded_from_euclidean_20260628_054710";
                break;
            default:
                source = "hpc_cagra_cuda_" + metric +
                         "_validation_pending_seeded_from_euclidean_20260628_054710";
            }
            outcome.record_hit(basis, source,
                               calibration_rule_id("cuda", "cagra", metric, c.shape_group,
                                                   c.k_bucket, c.target_recall_code));
            // Set after record_hit. Other metrics never claim the target, because their settings
            // are seeded from Euclidean results.
            outcome.target_met = mt == TunedMetric::euclidean && basis_meets_target(basis);
        }
    }

    // Raised to at least k1 + 1 so that the lower bound of the clamps below never exceeds the
    // upper one.
    const int64_t cap = std::max<int64_t>(neighbour_cap(n1), k1 + 1);
    const int64_t gd_tuned = clamp_int64(gd, k1 + 1, cap);
    // The request is kept as given and only the applied value is clamped: at k = 10, a requested
    // degree of 5 is reported as 5 and applied as 11.
    const int64_t gd_req = is_na(graph_degree) ? gd_tuned : graph_degree;
    const int64_t gd_app = clamp_int64(gd_req, k1 + 1, cap);
    // Needs the applied graph degree, which is its lower bound, so the graph degree has to be
    // settled first.
    const int64_t igd_req = is_na(intermediate_graph_degree) ? std::max(igd, gd_app)
                                                             : intermediate_graph_degree;
    const int64_t igd_app = clamp_int64(igd_req, gd_app, std::max<int64_t>(n1 - 1, gd_app));
    const int64_t sw_req = is_na(search_width) ? sw : search_width;
    const int64_t sw_app = clamp_int64(sw_req, 0, 1024);
    const int64_t itopk_req = is_na(itopk_size) ? std::max(itopk, k1) : itopk_size;
    // The list must hold at least k entries. At k = 5000 both bounds are 5000, so the size is
    // exactly 5000.
    const int64_t itopk_app = clamp_int64(itopk_req, k1, std::max<int64_t>(4096, k1));

    t.graph_degree = saturate_int32(gd_app);
    t.intermediate_graph_degree = saturate_int32(igd_app);
    t.search_width = saturate_int32(sw_app);
    t.itopk_size = saturate_int32(itopk_app);
    t.requested_graph_degree = saturate_int32(gd_req);
    t.requested_intermediate_graph_degree = saturate_int32(igd_req);
    t.requested_search_width = saturate_int32(sw_req);
    t.requested_itopk_size = saturate_int32(itopk_req);
    t.fields = tuner_result_fields(c, metric, outcome,
                                   manual ? "manual_options" : "auto_shape_k_target_recall");
    t.tuning_compact_build = compact;
    return t;
}

// An explicit algorithm is returned untouched. For "auto", 4000 rows by 2048 columns at k = 50 are
// not a compact build but pass as small and wide, giving the iterative search if allowed; k = 150
// gives "ivf_pq".
std::string cagra_build_algo_for(int32_t n, int32_t p, int32_t k, bool allow_iterative,
                                 bool compact_build, const std::string& build_algo) {
    if (build_algo != "auto") return build_algo;
    const bool k_ok = is_na(k) || k <= 100;
    const bool small_wide = (is_na(n) || n <= 5000) && !is_na(p) && p >= 1024;
    return allow_iterative && k_ok && (compact_build || small_wide) ? "iterative_cagra_search"
                                                                   : "ivf_pq";
}

namespace {

// Graph degrees by shape, then ef by size of k, for requests without a calibrated row.
struct CuvsHnswFallback {
    int64_t high_dim, low_dim_large_n, otherwise;
    int64_t ef_large_k, ef_other;
};
// One row per recall tier, indexed by recall_tier; every column grows from the first row to the
// last.
constexpr CuvsHnswFallback kCuvsHnswFallback[3] = {
    {16, 24, 32, 100, 64}, {24, 48, 48, 150, 96}, {32, 96, 64, 250, 150}};

// Chosen by metric through metric_entry, so the order matters. Unlisted metrics are turned into
// Euclidean before the lookup.
constexpr std::string_view kCuvsHnswSources[4] = {
    "hpc_hnsw_cuda_euclidean_20260701_083355", "hpc_hnsw_cuda_cosine_20260702_123021",
    "hpc_hnsw_cuda_correlation_20260703_070901",
    "hpc_hnsw_cuda_inner_product_seeded_from_euclidean_pending"};

}  // namespace

// `manual` goes to the CAGRA tuner and names the policy; the HNSW table is consulted either way,
// and the caller's values still override it.
CuvsHnswTuning tune_cuvs_hnsw(int32_t n, int32_t p, int32_t k, int32_t n_threads,
                              const std::string& build_algo, double target_recall,
                              int32_t graph_degree, int32_t intermediate_graph_degree,
                              int32_t cagra_search_width, int32_t cagra_itopk_size, int32_t ef,
                              bool manual, const std::string& metric) {
    const CagraTuning cagra =
        tune_cuvs_cagra(n, p, k, metric, target_recall, graph_degree, intermediate_graph_degree,
                        cagra_search_width, cagra_itopk_size, manual);
    CuvsHnswTuning t;
    const int64_t n1 = count_or_one(n);
    const int32_t p1 = count_or_one(p);
    const int64_t k1 = count_or_one(k);
    t.tuning_low_dim = p1 <= 64;
    t.tuning_high_dim = p1 >= 256;
    t.tuning_large_n = n1 >= 50000;
    t.tuning_large_k = k1 >= 100;
    const int64_t maxdeg = neighbour_cap(n1);
    // Follows maxdeg down when that is below 2, so the bounds of the degree clamp cannot cross.
    const int64_t mindeg = std::min<int64_t>(2, maxdeg);
    const TuningClass c = classify_request(static_cast<int32_t>(n1), p1, static_cast<int32_t>(k1),
                                           target_recall);
    TunedMetric mt = tuned_metric_of(metric);
    if (mt == TunedMetric::other) mt = TunedMetric::euclidean;

    BenchmarkOutcome outcome;
    int64_t gd_req, igd_req, ef_req, gd_app;
    const auto* row =
        lookup(cuvs_hnsw_table(mt), "", c.shape_group, c.k_bucket, c.target_recall_code);
    if (row) {
        outcome.record_hit(row->benchmark_basis, metric_entry(kCuvsHnswSources, mt),
                           calibration_rule_id("cuda", "hnsw", metric_part_of(mt, metric),
                                               c.shape_group, c.k_bucket, c.target_recall_code));
        gd_req = is_na(graph_degree) ? clamp_int64(row->params.graph_degree, mindeg, maxdeg)
                                     : graph_degree;
        gd_app = clamp_int64(gd_req, mindeg, maxdeg);
        igd_req = is_na(intermediate_graph_degree)
                      ? std::max<int64_t>(row->params.intermediate_graph_degree, gd_app)
                      : intermediate_graph_degree;
        ef_req = is_na(ef) ? row->params.ef : ef;
    } else {
        // At the middle tier, 100000 rows by 32 columns with k = 150 get degree 48 before the cap,
        // and ef = max(150, 150) = 150. At the top tier k = 300 lifts ef from 250 to 300.
        const int ri = recall_tier(c.target_recall_code);
        const CuvsHnswFallback& f = kCuvsHnswFallback[ri];
        const std::string label(recall_label_for(c.target_recall_code));
        int64_t degree;
        if (t.tuning_high_dim) {
            degree = f.high_dim;
            outcome.rule = label + "_high_dim_cuvs_hnsw_from_cagra";
        } else {
            degree = t.tuning_low_dim && t.tuning_large_n ? f.low_dim_large_n : f.otherwise;
            outcome.rule = label + "_cuvs_hnsw_from_cagra";
        }
        const int64_t ef_heur = std::max(t.tuning_large_k ? f.ef_large_k : f.ef_other, k1);
        gd_req = is_na(graph_degree) ? std::min(degree, maxdeg) : graph_degree;
        gd_app = clamp_int64(gd_req, mindeg, maxdeg);
        // Takes the larger of twice the applied degree and the CAGRA tuner's own value, so it is
        // never below the graph it is pruned to.
        igd_req = is_na(intermediate_graph_degree)
                      ? std::max<int64_t>(2 * gd_app, cagra.intermediate_graph_degree)
                      : intermediate_graph_degree;
        ef_req = is_na(ef) ? ef_heur : ef;
    }

    t.graph_degree = saturate_int32(gd_app);
    t.intermediate_graph_degree =
        clamp_to_int32(igd_req, gd_app, std::max(maxdeg, gd_app));
    // ef never drops below k, even when the caller asks for less.
    t.ef = clamp_to_int32(ef_req, k1, std::max<int64_t>(4096, k1));
    t.n_threads = is_na(n_threads) ? 1 : clamp_to_int32(n_threads, 1, 64);
    t.requested_graph_degree = saturate_int32(gd_req);
    t.requested_intermediate_graph_degree = saturate_int32(igd_req);
    t.requested_ef = saturate_int32(ef_req);
    t.tuning_benchmark_target_met = basis_meets_target(outcome.basis);

    // The algorithm is worked out anew from the shape and the compact flag; the one stored in the
    // CAGRA result is not used. A manual choice is marked in the rule, which is why the rule is
    // copied only afterwards.
    if (build_algo == "auto") {
        t.cagra_build_algo =
            cagra_build_algo_for(static_cast<int32_t>(n1), p1, static_cast<int32_t>(k1), true,
                                 cagra.tuning_compact_build, build_algo);
    } else {
        t.cagra_build_algo = build_algo;
        outcome.rule += "_manual_build_algo";
    }
    t.tuning_rule = outcome.rule;
    t.tuning_policy = manual ? "manual_options" : "auto_shape_k_recall";
    t.target_recall = c.target_recall;
    t.shape_group.assign(c.shape_group);
    t.k_bucket = c.k_bucket;
    t.target_recall_code = c.target_recall_code;
    t.tuning_metric = metric;
    t.benchmark_basis = outcome.basis;
    t.benchmark_source = outcome.source;
    return t;
}

}  // namespace tuning
}  // namespace vondrel
