/*
 * Chooses efSearch for an HNSW graph by measuring recall on pilot queries against a brute-force
 * reference. Each attempt searches the graph and scores the answer, and efSearch is widened until
 * recall reaches a guard value or a cap is hit. One entry point tunes an index held by a handle
 * and returns a report; the other builds a temporary index, tunes it on a subset of the queries
 * and then searches them all with the chosen value. Both raise an error on a missed guard unless
 * an R option asks for a report instead.
 */
#include "faiss/hnsw_calibration.h"

#include <faiss/IndexFlat.h>
#include <faiss/IndexHNSW.h>
#include <faiss/utils/distances.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

#include "faiss/faiss_batched_search.h"
#include "faiss/faiss_call_scope.h"
#include "faiss/faiss_compat.h"
#include "faiss/faiss_distance_mode.h"
#include "faiss/faiss_input_adapter.h"
#include "faiss/faiss_result_list.h"
#include "faiss/faiss_search_driver.h"
#include "faiss/hnsw_recall_pilot.h"
#include "faiss/index_handles.h"

namespace vondrel {

namespace {

using faiss::idx_t;

// Builds the exception without throwing it, so the throw stays visible at the call site. snprintf
// bounds the text to the buffer.
std::runtime_error guard_missed(double recall, double guard, int ef) {
    char text[160];
    std::snprintf(text, sizeof text, "HNSW pilot recall %.6f missed guard %.6f at efSearch=%d", recall, guard, ef);
    return std::runtime_error(text);
}

// Sums over the pilot rows of one attempt. A row whose next distance equals its k-th counts as a
// boundary tie and also as near the boundary.
struct AttemptScore {
    std::int64_t hits = 0;
    int boundary_ties = 0;
    int near_boundary = 0;
    bool complete = true;
};

// Scores one attempt over all pilot rows. self(i): the row excluded for pilot
// row i (-1: none); row(i): its vector; base(l): a reference row's vector.
template <typename Distance, typename Self, typename Row, typename Base>
AttemptScore score_attempt(std::int64_t r, const idx_t* reference, const Distance* ref_distances, int kk,
                           const idx_t* found, int w, int consider, int k, int d, Self self, Row row,
                           Base base) {
    AttemptScore score;
    for (std::int64_t i = 0; i < r; ++i) {
        const float* q = row(i);
        // Distances are recomputed from the vectors; those reported by the HNSW search are not
        // passed in at all.
        auto distance_to = [&](std::int64_t l) { return hnsw_exact_sq_distance(q, base(l), d); };
        // Both arrays are row-major with different widths: pilot row i starts at i * kk in the
        // reference and at i * w in the answer.
        const HnswPilotRowRecall rec = hnsw_pilot_row_recall(
            reference + i * kk, ref_distances + i * kk, kk, found + i * w, w, consider, k, self(i), distance_to);
        if (!rec.complete) {
            // Scoring stops at the first incomplete row, so hits then covers only the rows before
            // it.
            score.complete = false;
            return score;
        }
        score.hits += rec.hits;
        if (rec.has_next) {
            if (rec.next == rec.kth) ++score.boundary_ties;
            // Distances are squared. The absolute tolerance 1e-5 rules up to a k-th distance of 10
            // and the relative one beyond: 4 gives 1e-5, 100 gives 1e-4.
            if (std::abs(rec.next - rec.kth) <= std::max(1e-6 * rec.kth, 1e-5)) ++score.near_boundary;
        }
    }
    return score;
}

}  // namespace

bool report_recall_miss_option() {
    SEXP value = Rf_GetOption1(Rf_install("Vondrel.knn.report_recall_miss"));
    // An unset option is NULL, and the length test covers an empty vector.
    if (Rf_isNull(value) || Rf_length(value) < 1) return false;
    // NA is not TRUE, so it counts as not set.
    return Rf_asLogical(value) == TRUE;
}

// Works directly on the index behind the handle: efSearch keeps the last value tried, also when
// the guard is missed and the call throws.
SEXP faiss_hnsw_index_calibrate_impl(SEXP handle, SEXP points, Rcpp::IntegerVector self_ids, int k,
                                     double target_recall, int initial_ef, int n_threads, int max_ef,
                                     bool double_reference) {
    HnswIndexHandle* record = nullptr;
    const HandleLookup found = lookup_hnsw_handle(handle, &record);
    // A wrong kind of object gets its own message; the next check covers a proper handle whose
    // record is unusable or not Euclidean.
    if (found == HandleLookup::not_external_pointer || found == HandleLookup::other_tag)
        throw std::invalid_argument("HNSW calibration requires a Vondrel version-1 index");
    if (found != HandleLookup::ok || record == nullptr || !record->index || record->metric != "euclidean")
        throw std::invalid_argument("HNSW calibration requires a valid Euclidean index");
    const int n = record->n;
    // k must stay below n because leaving out a self row leaves only n - 1 candidates.
    if (k < 1 || n_threads < 1 || initial_ef < 1 || k >= n || max_ef < 1 || self_ids.size() == 0)
        throw std::invalid_argument("Invalid HNSW calibration dimensions or settings");
    if (!hnsw_recall_target_allowed(target_recall))
        throw std::invalid_argument("target_recall must be 0.90, 0.95, or 0.99");
    FaissFloat32View view = make_faiss_float32_view(points, "points", "euclidean", n_threads);
    const std::int64_t r = view.nrow;
    if (r != static_cast<std::int64_t>(self_ids.size()) || view.ncol != record->p)
        throw std::invalid_argument("HNSW calibration query or self_ids shape mismatch");
    for (R_xlen_t i = 0; i < self_ids.size(); ++i) {
        const int s = self_ids[i];
        // Ids are 1-based and 0 marks a query without a row of its own in the index.
        if (s == NA_INTEGER || s < 0 || s > n) throw std::invalid_argument("HNSW calibration self_ids are out of range");
    }
    // The reference needs the uncompressed vectors of all n rows. The ntotal test also keeps base
    // + l * d in range for every row below n.
    const auto* storage = dynamic_cast<const faiss::IndexFlat*>(record->index->storage);
    if (storage == nullptr || storage->ntotal != n)
        throw std::invalid_argument("HNSW calibration cannot access its full reference");
    const float* base = storage->get_xb();
    const int d = record->p;

    // Beyond the k neighbours one more is wanted to judge the boundary. The double reference is
    // given the self ids, so n - 1 rows bound it; knn_L2sqr knows no self row and needs another
    // slot. With k = 10 and n = 1000 the widths are 11 and 12.
    const int kk = double_reference ? std::min(k + 1, n - 1) : std::min(k + 2, n);
    // As k < n this equals k + 1, which leaves room for the query's own row beside k others.
    const int w = std::min(k + 1, n);
    const std::vector<int> ids(self_ids.begin(), self_ids.end());

    const long long start = faiss_clock_ns();
    std::vector<idx_t> ref_rows(static_cast<std::size_t>(r) * kk);
    std::vector<double> ref_double;
    std::vector<float> ref_float;
    if (double_reference) {
        ref_double.resize(ref_rows.size());
        // The double reference writes std::int64_t rows; copying them into ref_rows lets both
        // branches share one idx_t array for scoring.
        std::vector<std::int64_t> rows(ref_rows.size());
        precise_hnsw_reference(view.data, base, ids.data(), r, n, d, kk, n_threads, ref_double.data(), rows.data());
        std::copy(rows.begin(), rows.end(), ref_rows.begin());
    } else {
        ref_float.resize(ref_rows.size());
        FaissCallScope scope(n_threads);
        // Scans all n rows exhaustively and returns squared distances, the same scale as the
        // distances recomputed during scoring.
        faiss::knn_L2sqr(view.data, base, d, r, n, kk, ref_float.data(), ref_rows.data());
    }

    // The cap is at least k and at most n: max_ef = 500 with k = 10 and n = 200 gives 200, and
    // max_ef = 5 gives 10.
    const int cap = std::min(std::max(max_ef, k), n);
    // Starts no lower than k, since a narrower candidate list cannot supply k neighbours:
    // initial_ef = 16 with k = 30 starts at 30.
    int ef = std::min(cap, std::max(initial_ef, k));
    const double guard = hnsw_recall_guard(target_recall, k, r);
    std::vector<float> hnsw_distances(static_cast<std::size_t>(r) * w);
    std::vector<idx_t> hnsw_rows(static_cast<std::size_t>(r) * w);
    // Turns the 1-based id into a row: 7 becomes 6, and 0 becomes -1, the value for no exclusion.
    auto self = [&](std::int64_t i) { return static_cast<std::int64_t>(ids[i]) - 1; };
    auto row = [&](std::int64_t i) { return view.row(i); };
    auto base_row = [&](std::int64_t l) { return base + l * d; };

    int attempts = 0;
    double recall = 0.0;
    AttemptScore score;
    // The exact reference is computed once and reused by each attempt. Termination relies on
    // hnsw_widen_ef raising ef towards the cap.
    for (;;) {
        {
            // This scope closes before scoring begins, so it surrounds only the graph search.
            FaissCallScope scope(n_threads);
            record->index->hnsw.efSearch = ef;
            record->index->search(r, view.data, w, hnsw_distances.data(), hnsw_rows.data());
        }
        score = double_reference
                    ? score_attempt(r, ref_rows.data(), ref_double.data(), kk, hnsw_rows.data(), w, k, k, d, self, row, base_row)
                    : score_attempt(r, ref_rows.data(), ref_float.data(), kk, hnsw_rows.data(), w, k, k, d, self, row, base_row);
        if (!score.complete || kk < 1) throw std::runtime_error("HNSW calibration exact reference incomplete");
        ++attempts;
        // With k = 10 and 200 pilot rows, 1950 hits give 1950 / 2000 = 0.975.
        recall = static_cast<double>(score.hits) / (static_cast<double>(k) * static_cast<double>(r));
        if (recall >= guard || ef >= cap) break;
        ef = hnsw_widen_ef(ef, cap);
    }
    const double seconds = faiss_seconds_since(start);
    // With the option on, a miss is returned in the report instead of being thrown.
    if (recall < guard && !report_recall_miss_option()) throw guard_missed(recall, guard, ef);

    // Ties and near-boundary rows come from the last attempt only, while pilot_seconds spans the
    // reference and all attempts. target_met compares with the target itself, not with the guard.
    Rcpp::List report = Rcpp::List::create(
        Rcpp::Named("ef_search") = ef, Rcpp::Named("max_ef_search") = cap, Rcpp::Named("pilot_recall") = recall,
        Rcpp::Named("pilot_guard_recall") = guard, Rcpp::Named("pilot_rows") = static_cast<int>(r),
        Rcpp::Named("pilot_boundary_ties") = score.boundary_ties,
        Rcpp::Named("pilot_near_boundary_rows") = score.near_boundary, Rcpp::Named("pilot_attempts") = attempts,
        Rcpp::Named("pilot_seconds") = seconds,
        Rcpp::Named("pilot_reference") = double_reference ? "full_cpu_double_l2" : "full_cpu_flat",
        Rcpp::Named("target_recall") = target_recall, Rcpp::Named("target_met") = recall >= target_recall);
    return report;
}

// A NULL query means the data rows query themselves. The index is a local object, so nothing of
// the graph outlives the call.
SEXP faiss_hnsw_adaptive_knn_impl(SEXP data, SEXP query, int k, int m, int ef_construction,
                                  int ef_search, double target_recall, int n_threads,
                                  const std::string& distance_storage, bool exclude_self) {
    if (!hnsw_recall_target_allowed(target_recall))
        throw std::invalid_argument("HNSW target_recall must be 0.90, 0.95, or 0.99");
    if (n_threads < 1) throw std::invalid_argument("n_threads must be positive");
    const bool self_query = Rf_isNull(query);
    // Exclusion drops the row at the query's own position, which has a meaning only when the
    // queries are the data.
    if (!self_query && exclude_self) throw std::invalid_argument("HNSW self-exclusion requires a self query");
    FaissFloat32View data_view = make_faiss_float32_view(data, "data", "euclidean", n_threads);
    FaissFloat32View query_own;
    if (!self_query) query_own = make_faiss_float32_view(query, "query", "euclidean", n_threads);
    const FaissFloat32View& qv = self_query ? data_view : query_own;
    const int n = data_view.nrow;
    const int d = data_view.ncol;
    const std::int64_t nq = qv.nrow;
    // k < n also ensures that k + 1 neighbours exist when the self row has to be dropped.
    if (nq < 1 || qv.ncol != d || k < 1 || k >= n)
        throw std::invalid_argument("Invalid HNSW data, query, or k dimensions");
    bool float_storage = false;
    if (distance_storage == "float" || distance_storage == "float32") {
        float_storage = true;
    } else if (distance_storage != "double") {
        throw std::invalid_argument("HNSW distance_storage must be double or float");
    }

    // At least 2 links: FAISS draws node levels with 1 / log(M), unbounded for M = 1.
    const int m_applied = std::max(2, std::min(m > 0 ? m : 32, n));
    // Construction never explores fewer candidates than the links it has to fill: 20 with 32 links
    // becomes 32.
    const int efc_applied = std::max(ef_construction, m_applied);
    // The search width includes the self row when that row is to be removed afterwards.
    const int u = exclude_self ? k + 1 : k;
    int ef = std::max(ef_search, u);
    // A requested ef above the usual limit raises the cap to itself, leaving a single attempt:
    // ef_search = 2000 gives cap 2000. With n = 500 and ef = 64 the cap is 500.
    const int cap = std::max(std::min(n, 1024), ef);
    const std::vector<std::int64_t> pilot = hnsw_pilot_rows(nq);
    const std::int64_t r = static_cast<std::int64_t>(pilot.size());
    // One more than the search width, for the boundary neighbour: k = 10 with exclusion gives u =
    // 11 and kk = 12.
    const int kk = std::min(u + 1, n);

    FaissCallScope scope(n_threads);
    const long long build_start = faiss_clock_ns();
    faiss::IndexHNSWFlat index(d, m_applied, faiss::METRIC_L2);
    // Has to be set before add, because add is what builds the graph.
    index.hnsw.efConstruction = efc_applied;
    index.add(n, data_view.data);
    const double build_seconds = faiss_seconds_since(build_start);

    const long long pilot_start = faiss_clock_ns();
    // FAISS takes queries as one packed block, so the scattered pilot rows are gathered here.
    std::vector<float> pilot_x(static_cast<std::size_t>(r) * d);
    for (std::int64_t i = 0; i < r; ++i)
        std::copy(qv.row(pilot[i]), qv.row(pilot[i]) + d, pilot_x.begin() + i * d);
    std::vector<float> ref_distances(static_cast<std::size_t>(r) * kk);
    std::vector<idx_t> ref_rows(static_cast<std::size_t>(r) * kk);
    faiss::knn_L2sqr(pilot_x.data(), data_view.data, d, r, n, kk, ref_distances.data(), ref_rows.data());
    const double guard = hnsw_recall_guard(target_recall, k, r);

    std::vector<float> found_distances(static_cast<std::size_t>(r) * u);
    std::vector<idx_t> found_rows(static_cast<std::size_t>(r) * u);
    // The excluded entry of a pilot row is its own query row, not its slot.
    auto self = [&](std::int64_t i) { return exclude_self ? pilot[i] : std::int64_t{-1}; };
    auto row = [&](std::int64_t i) { return pilot_x.data() + i * d; };
    // Pilot queries are compared with the whole data set, so l is a data row, not a pilot slot.
    auto base_row = [&](std::int64_t l) { return data_view.row(l); };
    int attempts = 0;
    double recall = 0.0;
    for (;;) {
        index.hnsw.efSearch = ef;
        index.search(r, pilot_x.data(), u, found_distances.data(), found_rows.data());
        const AttemptScore score = score_attempt(r, ref_rows.data(), ref_distances.data(), kk, found_rows.data(), u,
                                                 u, k, d, self, row, base_row);
        ++attempts;
        // The denominator uses k, not u, since the self row is no neighbour to be found.
        recall = static_cast<double>(score.hits) / (static_cast<double>(k) * static_cast<double>(r));
        if (recall >= guard || ef >= cap) break;
        ef = hnsw_widen_ef(ef, cap);
    }
    const double pilot_seconds = faiss_seconds_since(pilot_start);
    const bool passed = recall >= guard;
    // A missed guard throws before the full search, so its cost is spared.
    if (!passed && !report_recall_miss_option()) throw guard_missed(recall, guard, ef);

    const long long search_start = faiss_clock_ns();
    std::vector<float> distances(static_cast<std::size_t>(nq) * u);
    std::vector<idx_t> labels(static_cast<std::size_t>(nq) * u);
    index.hnsw.efSearch = ef;
    // NA_INTEGER stands in the nprobe position, as a graph index has no lists to probe.
    const FaissBatchedSearchResult batches =
        faiss_batched_search(index, qv.data, nq, d, u, false, NA_INTEGER, false, distances.data(), labels.data());
    const double search_seconds = faiss_seconds_since(search_start);

    // Width u goes in and k comes out. exclude_self implies a self query here, so both flags
    // needed for dropping the own row are then true.
    FaissResultList out = faiss_knn_result_list(labels.data(), distances.data(), nq, u, k, self_query, exclude_self,
                                                "IndexHNSWFlat", false, kDistanceEuclidean, n_threads, NA_INTEGER,
                                                NA_INTEGER, m_applied, ef, float_storage);
    out.set_int("m", m_applied);
    out.set_int("ef_construction", efc_applied);
    out.set_int("ef_search", ef);
    out.set_int("requested_m", m);
    out.set_int("requested_ef_construction", ef_construction);
    out.set_int("requested_ef_search", ef_search);
    // True as well when ef was merely lifted to the search width: ef_search = 5 with k = 10 starts
    // at 10 or more.
    out.set_bool("hnsw_parameters_adjusted", ef != ef_search);
    out.set_double("pilot_recall", recall);
    out.set_double("pilot_guard_recall", guard);
    out.set_int("pilot_rows", static_cast<int>(r));
    Rcpp::IntegerVector pilot_ids(static_cast<R_xlen_t>(r));
    // Pilot rows are 0-based query positions; R gets them 1-based.
    for (std::int64_t i = 0; i < r; ++i) pilot_ids[i] = static_cast<int>(pilot[i] + 1);
    out.set("pilot_row_ids", pilot_ids);
    out.set_int("pilot_seed", static_cast<int>(kHnswPilotSeed));
    out.set_string("pilot_reference", "full_cpu_flat");
    out.set_int("pilot_attempts", attempts);
    out.set_double("target_recall", target_recall);
    out.set_bool("target_met", recall >= target_recall);
    out.set_bool("recall_audited", true);
    // The missed status can appear only with the reporting option on, because otherwise the call
    // has already thrown.
    out.set_string("recall_status", passed ? "pilot_exact_reference_passed" : "pilot_exact_reference_missed_guard");
    out.set_double("build_seconds", build_seconds);
    out.set_double("pilot_seconds", pilot_seconds);
    out.set_double("search_seconds", search_seconds);
    out.set_int("search_batch_size", batches.batch_size);
    out.set_int("search_batches", batches.batches);
    out.set_bool("batch_query", true);
    out.set_int("query_n", static_cast<int>(nq));
    // Each attempt is one search call: 3 attempts and 2 batches give 5. The brute-force reference
    // is not counted.
    out.set_int("query_call_count", attempts + batches.batches);
    return out.build();
}

}  // namespace vondrel
