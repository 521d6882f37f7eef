/*
 * Picks the number of inverted lists (nlist) and the number probed per query (nprobe) for FAISS
 * and CUDA IVF indexes. Both tuners classify the request by shape, k bucket and recall code, start
 * from computed or fixed values, and let a matching calibration row replace them unless manual is
 * set. The caller's own counts come last, in clamp_ivf_counts, which keeps the effective values
 * within the row count and the list count. A BenchmarkOutcome travels alongside and records where
 * the numbers came from, for the result fields.
 */
#include "tuning/ivf_tuner.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "tuning/cuda_shape_group.h"
#include "tuning/tuner_common.h"
#include "tuning/tuner_tables.h"

namespace vondrel {
namespace tuning {

// Returns the smallest of three limits, but at least 4: the row count held to 4..1024, the
// rounded-up square root (at least 16), and the rows divided by a minimum list size. For n =
// 100000 and k = 15 these are 1024, 317 and 334, giving 317; with k = 50 the last drops to 100 and
// wins. A tiny n can get more lists than rows, which clamp_ivf_counts corrects.
int32_t ivf_nlist_default(int32_t n, int32_t k) {
    const int64_t n2 = count_or_one(n);
    const int64_t a = std::min<int64_t>(std::max<int64_t>(n2, 4), 1024);
    const int64_t s = std::max<int64_t>(16, ceil_count(std::sqrt(static_cast<double>(n2))));
    // The wanted rows per list are 20 per neighbour and at least 50, so large k leads to fewer,
    // fuller lists. k is widened to 64 bits first, because 20 * k could overflow int32.
    const int64_t c = is_na(k) ? 50 : std::max<int64_t>(50, 20 * static_cast<int64_t>(k));
    const int64_t q = ceil_count(static_cast<double>(n2) / static_cast<double>(c));
    return saturate_int32(std::max<int64_t>(4, std::min({a, s, q})));
}

// Starts from the largest of 16, a third of k and the square root of nlist, and never exceeds
// nlist. For nlist 317 and k = 15 that is max(16, 5, 18) = 18 with Euclidean distance. Other
// metrics probe more: max(18, 8, 27) = 27. The metric is matched exactly, so another spelling of
// "euclidean" gets the wider value.
int32_t ivf_nprobe_default(int32_t nlist, int32_t k, std::string_view metric) {
    const int64_t L = is_na(nlist) ? 1 : nlist;
    const int64_t K = is_na(k) ? 1 : k;
    const int64_t f = std::max<int64_t>(
        {16, ceil_count(static_cast<double>(K) / 3.0),
         ceil_count(std::sqrt(static_cast<double>(std::max<int64_t>(L, 0))))});
    if (metric == "euclidean") return saturate_int32(std::min(L, f));
    const int64_t wide = std::max<int64_t>({f, ceil_count(0.5 * static_cast<double>(K)),
                                            ceil_count(1.5 * static_cast<double>(f))});
    return saturate_int32(std::min(L, wide));
}

// The first matching test wins, and shapes between the ranges fall through to
// tuning_shape_group_for. For example, n1 = 20000 with p = 2000 has too many rows for the first
// test and too many dimensions for the second, so the general grouping decides. These bounds
// choose the key for the fast-scan table, so moving one changes which row a request gets.
std::string_view ivfpq_fastscan_shape_group_for(int32_t n1, int32_t p) {
    if (is_na(p)) return shape::kOther;
    if (n1 <= 4999 && p >= 1024) return shape::kSmallHighDim;
    if (n1 <= 49999 && p <= 1023) return shape::kSmallLowDim;
    if (n1 >= 50000 && n1 <= 499999 && p <= 64) return shape::kMediumLowDim;
    if (n1 >= 500000 && p <= 64) return shape::kLargeLowDim;
    if (n1 >= 50000 && p >= 256) return shape::kLargeHighDim;
    return tuning_shape_group_for(n1, p);
}

// An argument that is given is kept as is in requested_* and limited only in the effective field:
// nlist_arg = 500 with n1 = 100 reports 500 and uses 100. Zero or negative arguments become 1.
IvfCounts clamp_ivf_counts(int32_t nlist_tuned, int32_t nprobe_tuned, int32_t nlist_arg,
                           int32_t nprobe_arg, int32_t n1) {
    IvfCounts c;
    c.requested_nlist = is_na(nlist_arg) ? std::max(1, std::min(nlist_tuned, n1)) : nlist_arg;
    c.nlist = std::max(1, std::min(c.requested_nlist, n1));
    // nlist must be settled first, because nprobe is bounded by the effective list count and not
    // by the requested one.
    c.requested_nprobe =
        is_na(nprobe_arg) ? std::max(1, std::min(nprobe_tuned, c.nlist)) : nprobe_arg;
    c.nprobe = std::max(1, std::min(c.requested_nprobe, c.nlist));
    return c;
}

namespace {

// Source ids by metric (euclidean, cosine, correlation, inner_product);
// "" where the route reads no table for that metric and device.
constexpr std::string_view kFastscanCpu[4] = {
    "hpc_ivfpq_fastscan_cpu12_euclidean_20260630_161409",
    "hpc_ivfpq_fastscan_cpu12_cosine_20260701_090337_failed_before_backend_seeded_from_euclidean_20260630_161409",
    "hpc_ivfpq_fastscan_cpu12_correlation_20260701_090337_failed_before_backend_seeded_from_euclidean_20260630_161409",
    "hpc_ivfpq_fastscan_cpu12_inner_product_20260701_090337_failed_before_backend_seeded_from_euclidean_20260630_161409"};
constexpr std::string_view kFastscanCuda[4] = {
    "hpc_ivfpq_fastscan_cuda_euclidean_20260701_100837",
    "hpc_ivfpq_fastscan_cuda_cosine_20260702_133619_failed_before_backend_seeded_from_euclidean_20260701_100837",
    "hpc_ivfpq_fastscan_cuda_correlation_20260703_083505_failed_before_backend_seeded_from_euclidean_20260701_100837",
    "hpc_ivfpq_fastscan_cuda_inner_product_seeded_from_euclidean_pending"};
constexpr std::string_view kIvfpqCpu[4] = {
    "hpc_ivfpq_cpu12_euclidean_shape_defaults_20260630_161409",
    "hpc_ivfpq_cpu12_cosine_20260701_090337", "hpc_ivfpq_cpu12_correlation_20260701_090337",
    "hpc_ivfpq_cpu12_inner_product_20260701_090337"};
// The cosine slot is not reached, as tune_faiss_ivf admits cosine IVF-PQ on the CPU only. Opening
// that route needs a source id here as well.
constexpr std::string_view kIvfpqCuda[4] = {
    "hpc_ivfpq_cuda_euclidean_20260701_194051", "",
    "hpc_ivfpq_cuda_correlation_20260703_095008",
    "hpc_ivfpq_cuda_inner_product_seeded_from_euclidean_pending"};
constexpr std::string_view kIvfCpu[4] = {
    "hpc_ivf_cpu12_euclidean_20260630_161409", "hpc_ivf_cpu12_cosine_20260701_090337",
    "hpc_ivf_cpu12_correlation_20260701_090337", "hpc_ivf_cpu12_inner_product_20260701_090337"};
// Only the Euclidean slot is read, since the flat route of tune_faiss_ivf takes other metrics on
// the CPU alone. tune_cuda_ivf uses kCudaIvfSources instead.
constexpr std::string_view kIvfCuda[4] = {"hpc_ivf_cuda_euclidean_20260702_001853", "", "", ""};
constexpr std::string_view kCudaIvfSources[4] = {
    "hpc_ivf_cuda_euclidean_20260702_001853", "hpc_ivf_cuda_cosine_20260702_192200",
    "hpc_ivf_cuda_correlation_20260703_133655",
    "hpc_ivf_cuda_inner_product_seeded_from_euclidean_pending"};

}  // namespace

// Works out heuristic counts first, then tries one table route according to ivf_kind. A missing
// row, a combination that is not admitted or manual = true leaves the heuristics in place, and
// explicit nlist and nprobe override either.
FaissIvfTuning tune_faiss_ivf(int32_t n, int32_t p, int32_t k, const std::string& metric,
                              double target_recall, const std::string& device,
                              const std::string& ivf_kind, int32_t nlist, int32_t nprobe,
                              bool manual) {
    const int32_t n1 = count_or_one(n);
    const int32_t k1 = count_or_one(k);
    const bool fastscan = ivf_kind == "ivfpq_fastscan";
    // Fast scan has its own shape bounds, so the class must be built with them or the table lookup
    // below would use the wrong key.
    const TuningClass c =
        fastscan ? classify_request_in(ivfpq_fastscan_shape_group_for(n1, p), k1, target_recall)
                 : classify_request(n1, p, k1, target_recall);
    const TunedMetric m = tuned_metric_of(metric);
    const bool euclidean = m == TunedMetric::euclidean;

    BenchmarkOutcome outcome;
    // Tested in order, so size outranks k: two million rows with k = 100 give
    // "large_n_coarse_quantizer". An NA k counts as small. This is the heuristic label; a table
    // hit passes its own rule id.
    if (n1 >= 1000000) outcome.rule = "large_n_coarse_quantizer";
    else if (!is_na(k) && k >= 100) outcome.rule = "large_k_more_probe";
    else if (is_na(k) || k <= 10) outcome.rule = "small_k_speed";
    else outcome.rule = "balanced_shape_k";
    if (!euclidean && !manual) outcome.rule = "metric_" + outcome.rule;

    int32_t nlist_t = ivf_nlist_default(n1, k1);
    int32_t nprobe_t = ivf_nprobe_default(nlist_t, k1, metric);
    FaissIvfTuning t;
    // NA marks a parameter the chosen route does not set, which keeps it distinct from a real
    // value in the R list.
    t.pq_m = t.pq_nbits = t.ivfpq_fastscan_refine_factor = t.ivfpq_fastscan_bbs = kNaInteger;
    t.cuvs_ivf_batch_size = kNaInteger;

    const bool cpu = device == "cpu";
    const bool cuda = device == "cuda";
    const bool known = m != TunedMetric::other;
    auto rule_id = [&](std::string_view family) {
        return calibration_rule_id(device, family, metric_part_of(m, metric), c.shape_group,
                                   c.k_bucket, c.target_recall_code);
    };
    // Any device other than "cuda" gets the CPU ids.
    auto source_for = [&](const std::string_view (&on_cpu)[4],
                          const std::string_view (&on_cuda)[4]) {
        return metric_entry(cuda ? on_cuda : on_cpu, m);
    };

    // Euclidean requests try the table for any device string, while other metrics need a known
    // name and cpu or cuda. A fast-scan request refused here matches neither branch below, so it
    // keeps the heuristics and NA PQ values.
    if (!manual && fastscan && (euclidean || (known && (cpu || cuda)))) {
        const auto* row = lookup(ivfpq_fastscan_table(), device, c.shape_group, c.k_bucket,
                                 c.target_recall_code);
        if (row) {
            const IvfpqFastscanParams& r = row->params;
            nlist_t = r.nlist;
            nprobe_t = r.nprobe;
            t.pq_m = r.pq_m;
            t.pq_nbits = r.pq_nbits;
            t.ivfpq_fastscan_refine_factor = r.ivfpq_fastscan_refine_factor;
            t.ivfpq_fastscan_bbs = r.ivfpq_fastscan_bbs;
            const std::string_view source = source_for(kFastscanCpu, kFastscanCuda);
            if (euclidean) {
                outcome.record_hit(row->benchmark_basis, source, rule_id("ivfpq_fastscan"));
            } else {
                // The fast-scan rows were measured with Euclidean distance.
                const std::string basis = metric + (cuda ? "_validation_pending_seeded_from_cuda_euclidean_fastscan"
                                                         : "_validation_pending_seeded_from_euclidean_fastscan");
                outcome.record_hit(basis, source, rule_id("ivfpq_fastscan"));
                // Set after record_hit so that false stands whatever was recorded: a row borrowed
                // from Euclidean runs says nothing about the recall reached with this metric.
                outcome.target_met = false;
            }
            // Read only after a fast-scan row was found, with the same key. Without a batch row
            // the size stays NA and the other values still hold.
            const auto* batch = lookup(cuvs_ivf_batch_table(), device, c.shape_group,
                                       c.k_bucket, c.target_recall_code);
            if (batch) t.cuvs_ivf_batch_size = batch->params.cuvs_ivf_batch_size;
        }
    } else if (!manual && ivf_kind == "ivfpq") {
        // Admits the metric and device pairs for IVF-PQ: Euclidean with any device, cosine on cpu,
        // correlation and inner product on cpu or cuda. Others skip the lookup, so ivfpq_table is
        // not called for an unknown metric.
        const bool allowed = euclidean || (m == TunedMetric::cosine && cpu) ||
                             ((m == TunedMetric::correlation || m == TunedMetric::inner_product) &&
                              (cpu || cuda));
        const auto* row = allowed ? lookup(ivfpq_table(m), device, c.shape_group, c.k_bucket,
                                           c.target_recall_code)
                                  : nullptr;
        if (row) {
            nlist_t = row->params.nlist;
            nprobe_t = row->params.nprobe;
            t.pq_m = row->params.pq_m;
            t.pq_nbits = row->params.pq_nbits;
            outcome.record_hit(row->benchmark_basis, source_for(kIvfpqCpu, kIvfpqCuda),
                               rule_id("ivfpq"));
        }
    } else if (!manual && !fastscan && (euclidean || (known && ivf_kind == "ivf" && cpu))) {
        const auto* row = lookup(ivf_flat_table(m), device, c.shape_group, c.k_bucket,
                                 c.target_recall_code);
        if (row) {
            nlist_t = row->params.nlist;
            nprobe_t = row->params.nprobe;
            outcome.record_hit(row->benchmark_basis, source_for(kIvfCpu, kIvfCuda), rule_id("ivf"));
        }
    }

    // Must follow the table routes, so that the caller's counts win over a row and the row's
    // counts are still cut to a small n1.
    t.counts = clamp_ivf_counts(nlist_t, nprobe_t, nlist, nprobe, n1);
    t.fields = tuner_result_fields(c, metric, outcome,
                                   manual ? "manual_options" : "auto_shape_k_target_recall");
    t.fields.tuning_backend = device;
    t.fields.tuning_method = ivf_kind;
    // These flags test the raw n and k, not n1 and k1, so that NA is handled explicitly: not large
    // for n, small for k. A k from 11 to 99 sets neither k flag.
    t.tuning_large_n = !is_na(n) && n >= 1000000;
    t.tuning_small_k = is_na(k) || k <= 10;
    t.tuning_large_k = !is_na(k) && k >= 100;
    return t;
}

namespace {

using Counts = std::pair<int64_t, int64_t>;

// The fixed CUDA IVF-Flat rules by CUDA shape group, k bucket and recall code;
// group "general" has no fixed entry (first = -1).
Counts cuda_ivf_rule(std::string_view g, int32_t K, int32_t RC, int64_t n1, int64_t p1,
                     int64_t s, int64_t h) {
    // Half the square root of n with a floor of 500, used for some low-dimensional shapes. With n1
    // = 1500000, s is 1225 and M is 612.
    const int64_t M = std::max<int64_t>(500, s / 2);
    // Each pair is {nlist, nprobe}. The K tests cover buckets 15, 30 and 50, and the last return
    // of a block takes the remaining bucket.
    if (g == "small_n_very_high_dim") {
        if (K == 15) return {h, 8};
        if (K == 30) return {h, 4};
        if (K == 50) return {h, 9};
        return {h, RC == 99 ? 10 : 5};
    }
    if (g == "small_n_high_dim") {
        if (K == 15) return {6 * s, 64};
        if (K == 30) return {4 * s, 48};
        if (K == 50) return {s, 17};
        // As many probes as lists, which scans the whole index and makes the search exhaustive.
        return {s, s};
    }
    if (g == "small_high_dim") {
        if (K == 15) return RC == 99 ? Counts{s, 16} : Counts{2 * s, 24};
        if (K == 30) return {4 * s, 63};
        if (K == 50) return {s, 17};
        return {6 * s, 136};
    }
    if (g == "medium_high_dim") {
        // Recall code 99 has its own set with more probes. For n1 = 100000, h is 158, so K = 50
        // gives {632, 36} here against {158, 5} for the lower codes.
        if (RC == 99) {
            if (K == 15) return {h, 8};
            if (K == 30) return {2 * h, 17};
            if (K == 50) return {4 * h, 36};
            return {h, 17};
        }
        if (K == 15) return {h, 4};
        if (K == 30) return {h, RC == 95 ? 8 : 4};
        if (K == 50) return {h, 5};
        return {h, 9};
    }
    if (g == "medium_low_dim") {
        if (K == 15) return {s, 9};
        if (K == 30) return {4 * s, RC == 99 ? 192 : 99};
        if (K == 50) return {h, 9};
        return {s, 17};
    }
    if (g == "large_high_dim") {
        if (RC == 99) return K == 100 ? Counts{4096, 192} : Counts{2048, 69};
        return {1024, K == 100 ? 17 : 16};
    }
    if (g == "large_low_dim") {
        // Splits the group into three sizes. Exactly 1000000 and exactly 2000000 rows both belong
        // to the middle one, as the comparisons are strict.
        const bool below_1m = n1 < 1000000;
        const bool above_2m = n1 > 2000000;
        if (RC == 90) {
            if (K == 15 || K == 30) return {512, 6};
            if (K == 50) return (!below_1m && p1 <= 12) ? Counts{M, 6} : Counts{512, 6};
            if (below_1m) return {s, 17};
            return p1 > 12 ? Counts{512, 9} : Counts{M, 9};
        }
        if (RC == 95) {
            if (K == 15) return {512, 6};
            if (K == 30) return below_1m ? Counts{512, 12} : Counts{512, 6};
            if (K == 50) return below_1m ? Counts{s, 16} : Counts{512, 6};
            if (above_2m) return {512, 9};
            // The list count depends on p1 and the probe count on n1. With 1500000 rows and p1 =
            // 10 the result is {612, 9}; with p1 = 20 it is {1225, 9}.
            return {p1 <= 12 ? M : s, below_1m ? 17 : 9};
        }
        // Reached with any recall code other than 90 and 95, so this is the strictest set of the
        // group.
        if (K == 15) return below_1m ? Counts{512, 12} : Counts{1024, 16};
        if (K == 30) return below_1m ? Counts{1024, 32} : Counts{512, 12};
        if (K == 50) return below_1m ? Counts{s, 32} : (above_2m ? Counts{512, 12} : Counts{s, 16});
        return below_1m ? Counts{std::max<int64_t>(512, h), 17}
                        : (above_2m ? Counts{512, 17} : Counts{s, 17});
    }
    // A negative first value tells tune_cuda_ivf to use the general defaults.
    return {-1, -1};
}

}  // namespace

// Starts from a fixed rule or the general defaults, then prefers a calibration row for the metric,
// and raises nprobe for non-Euclidean metrics that found none. The labels are assembled last
// because they depend on which of these supplied the counts.
CudaIvfTuning tune_cuda_ivf(int32_t n, int32_t p, int32_t k, const std::string& metric,
                            double target_recall, int32_t nlist, int32_t nprobe, bool manual) {
    const int32_t n1 = count_or_one(n);
    const int32_t p1 = count_or_one(p);
    const int32_t k1 = count_or_one(k);
    const TuningClass c = classify_request(n1, p1, k1, target_recall);
    const TunedMetric m = tuned_metric_of(metric);
    const bool aware = metric != "euclidean";

    const int64_t s = std::max<int64_t>(1, ceil_count(std::sqrt(static_cast<double>(n1))));
    const int64_t h = std::max<int64_t>(16, s / 2);
    // Two groupings run side by side: G selects the fixed rules and T keys the calibration table.
    // They must not be swapped, since their bounds and names can differ.
    const std::string_view G = cuda_auto_shape_group_for(n1, p1);
    const std::string_view T = c.shape_group;

    int32_t nlist_t, nprobe_t;
    const Counts fixed = cuda_ivf_rule(G, c.k_bucket, c.target_recall_code, n1, p1, s, h);
    if (fixed.first < 0) {
        nlist_t = ivf_nlist_default(n1, k1);
        nprobe_t = ivf_nprobe_default(nlist_t, k1, metric);
    } else {
        nlist_t = saturate_int32(fixed.first);
        nprobe_t = saturate_int32(fixed.second);
    }

    BenchmarkOutcome outcome;
    outcome.basis = "hpc_cuda_ivf_float32_euclidean_20260628";
    if (G == shape::kSmallHighDim && c.k_bucket == 15 && c.target_recall_code == 99)
        outcome.basis += "_best_available_below_target_for_small_high_dim_k15";
    std::string rule_basis = "shape_k_target_recall";
    // Follows the source of the counts: G for fixed or default values, T once a table row is used.
    // It ends up in both the rule name and the reported shape group.
    std::string_view group = G;

    if (!manual && m != TunedMetric::other) {
        const auto* row = lookup(ivf_flat_table(m), "cuda", T, c.k_bucket, c.target_recall_code);
        if (row) {
            nlist_t = row->params.nlist;
            nprobe_t = row->params.nprobe;
            // No rule id is built here, as f.tuning_rule is put together below for hits and misses
            // alike.
            outcome.record_hit(row->benchmark_basis, metric_entry(kCudaIvfSources, m), "");
            rule_basis = "hpc_shape_k_target_recall";
            group = T;
        }
    }
    // Has to come after the lookup, because a row measured for the metric needs no correction.
    // Otherwise nprobe grows by a quarter, rounded up: 17 becomes 22. An unrecognised metric is
    // raised too, and the clamp below keeps the result within nlist.
    if (!manual && m != TunedMetric::euclidean && !outcome.hit) {
        nprobe_t = std::max(nprobe_t, ceil_count(1.25 * static_cast<double>(nprobe_t)));
        rule_basis += "_metric_probe_increase";
    }
    // With no measurement behind the counts, the recall target cannot be reported as met.
    if (outcome.source == kHeuristicFallback) outcome.target_met = false;

    CudaIvfTuning t;
    t.counts = clamp_ivf_counts(nlist_t, nprobe_t, nlist, nprobe, n1);
    TunerResultFields& f = t.fields;
    f = tuner_result_fields(c, metric, outcome,
                            manual ? "manual_options" : "cuda_ivf_shape_k_target_recall");
    // Replaces the rule set by tuner_result_fields, so it must stay after that call. A cosine
    // request in small_high_dim with bucket 15 starts "cuda_ivf_cosine_small_high_dim_k15_" and
    // ends with the recall label; Euclidean leaves the metric out.
    f.tuning_rule = "cuda_ivf_";
    if (aware) f.tuning_rule.append(metric).append("_");
    f.tuning_rule.append(group).append("_k").append(std::to_string(c.k_bucket));
    f.tuning_rule.append("_").append(recall_label_for(c.target_recall_code));
    f.tuning_rule_basis = rule_basis;
    f.tuning_shape_group.assign(group);
    return t;
}

}  // namespace tuning
}  // namespace vondrel
