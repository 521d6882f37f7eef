// Test-time bridge to the GPU routes' plain logic: the stub table, the tuned
// GPU call's route choice and decoration, Metal result tagging and the IVF
// query pilot, which runs here on stand-in GPU bodies. Compiled and linked
// against Vondrel.so by the test helpers; nothing here is part of the package.
#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "faiss/faiss_gpu_bruteforce_probe.h"
#include "gpu/gpu_result_fields.h"
#include "gpu/gpu_stub_table.h"
#include "gpu/ivf_query_pilot.h"
#include "gpu/ivf_query_pilot_driver.h"
#include "gpu/tuned_gpu_route.h"

namespace g = vondrel::gpu;

namespace {

// Calls made by the stand-in bodies during the last pilot run.
std::vector<std::string> fake_calls;

// Exact Euclidean top-k of every row of q among the rows of x (1-based ids).
std::pair<Rcpp::IntegerMatrix, Rcpp::NumericMatrix> exact_top(const Rcpp::NumericMatrix& x,
                                                              const Rcpp::NumericMatrix& q, int k) {
    // x holds the reference rows and q the queries. The width is taken from x, so q needs at least
    // as many columns, and k must not exceed n, because cand has just n entries to choose from.
    const int n = x.nrow(), m = q.nrow(), d = x.ncol();
    Rcpp::IntegerMatrix idx(m, k);
    Rcpp::NumericMatrix dist(m, k);
    // One buffer serves all queries: the loop over r overwrites each of its n slots before the
    // sort, so nothing carries over from the previous query.
    std::vector<std::pair<double, int>> cand(n);
    for (int i = 0; i < m; ++i) {
        for (int r = 0; r < n; ++r) {
            double s = 0;
            for (int j = 0; j < d; ++j) s += (q(i, j) - x(r, j)) * (q(i, j) - x(r, j));
            // The root is taken before sorting, so the stored value is the distance itself: a
            // query (0, 0) against a row (3, 4) sums to 25 and stores 5.
            cand[r] = {std::sqrt(s), r};
        }
        // Pairs compare by distance first and row number second, which makes ties deterministic.
        // Distances 5, 0, 5 for rows 0, 1, 2 sort to rows 1, 0, 2 and come out as ids 2, 1, 3.
        std::sort(cand.begin(), cand.end());
        for (int c = 0; c < k; ++c) {
            idx(i, c) = cand[c].second + 1;
            dist(i, c) = cand[c].first;
        }
    }
    return {idx, dist};
}

}  // namespace

extern "C" {

SEXP bridge_gpu_stub_names(void) {
    // BEGIN_RCPP and END_RCPP turn a C++ exception into an R error; without them it would leave a
    // C entry point and unwind into R.
    BEGIN_RCPP
    Rcpp::CharacterVector out(g::stub_table_size());
    for (std::size_t i = 0; i < g::stub_table_size(); ++i) out[i] = g::stub_table()[i].name;
    return out;
    END_RCPP
}

SEXP bridge_gpu_stub_text(SEXP name) {
    BEGIN_RCPP
    const char* text = g::stub_text_by_name(Rcpp::as<std::string>(name));
    // An unknown name gives R's NULL, so a test can tell it from an empty text.
    if (text == nullptr) return R_NilValue;
    return Rcpp::wrap(std::string(text));
    END_RCPP
}

SEXP bridge_gpu_bruteforce_probe(void) {
    return Rf_ScalarLogical(vondrel::faiss_gpu_bfknn_float32_gpu_available_impl() ? TRUE : FALSE);
}

SEXP bridge_gpu_pilot_rows(SEXP q) {
    BEGIN_RCPP
    std::vector<int> rows = g::draw_pilot_rows(Rcpp::as<int>(q));
    // Shifts the drawn row numbers by one for R's 1-based indexing.
    for (int& r : rows) ++r;
    return Rcpp::wrap(rows);
    END_RCPP
}

SEXP bridge_gpu_kth_tie(SEXP a, SEXP b) {
    return Rf_ScalarLogical(g::kth_boundary_tie(Rf_asReal(a), Rf_asReal(b)) ? TRUE : FALSE);
}

SEXP bridge_gpu_next_probe(SEXP p, SEXP nlist) {
    return Rf_ScalarInteger(g::next_probe_width(Rf_asInteger(p), Rf_asInteger(nlist)));
}

SEXP bridge_gpu_probe_schedule(SEXP start, SEXP nlist) {
    BEGIN_RCPP
    return Rcpp::wrap(g::probe_schedule(Rcpp::as<int>(start), Rcpp::as<int>(nlist)));
    END_RCPP
}

SEXP bridge_gpu_pilot_hits(SEXP approx, SEXP reference, SEXP k) {
    BEGIN_RCPP
    Rcpp::IntegerMatrix a(approx), r(reference);
    // Both matrices are handed over as raw column-major storage. The row count is taken from
    // approx alone, so reference must have as many rows; its own width is passed separately from
    // k.
    return Rf_ScalarReal(static_cast<double>(
        g::count_pilot_hits(a.begin(), r.begin(), a.nrow(), Rcpp::as<int>(k), r.ncol())));
    END_RCPP
}

SEXP bridge_gpu_pilot_controls_valid(SEXP shape, SEXP k, SEXP nlist, SEXP nprobe, SEXP recall, SEXP storage) {
    BEGIN_RCPP
    Rcpp::NumericVector s(shape);
    // The four sizes travel as doubles and are cast here, so a test can pass one beyond the int
    // range, such as 3e9. The braces fill the fields by position, so the order here must follow
    // the struct's declaration.
    const g::PilotControls c{static_cast<std::int64_t>(s[0]), static_cast<std::int64_t>(s[1]),
                             static_cast<std::int64_t>(s[2]), static_cast<std::int64_t>(s[3]),
                             Rcpp::as<int>(k), Rcpp::as<int>(nlist), Rcpp::as<int>(nprobe),
                             Rcpp::as<double>(recall), Rcpp::as<std::string>(storage)};
    return Rf_ScalarLogical(g::pilot_controls_valid(c) ? TRUE : FALSE);
    END_RCPP
}

SEXP bridge_gpu_tuned_method(SEXP method) {
    BEGIN_RCPP
    const char* m = g::resolve_tuned_gpu_method(Rcpp::as<std::string>(method));
    // A null result becomes NA_character_, so R gets a character vector of length one either way.
    if (m == nullptr) return Rcpp::CharacterVector::create(NA_STRING);
    return Rcpp::wrap(std::string(m));
    END_RCPP
}

SEXP bridge_gpu_tuned_shape(SEXP entries, SEXP columns) {
    BEGIN_RCPP
    const char* m = g::tuned_gpu_shape_message(Rcpp::as<int>(entries), Rcpp::as<double>(columns));
    if (m == nullptr) return Rcpp::CharacterVector::create(NA_STRING);
    return Rcpp::wrap(std::string(m));
    END_RCPP
}

SEXP bridge_gpu_tuned_route(SEXP probe, SEXP metric, SEXP columns) {
    BEGIN_RCPP
    const g::TunedGpuRoute r = g::choose_tuned_gpu_route(Rcpp::as<bool>(probe), Rcpp::as<std::string>(metric),
                                                         Rcpp::as<double>(columns));
    // The numeric value of r.body indexes the stub table, so the enum's order and the table's
    // order have to agree.
    return Rcpp::CharacterVector::create(g::stub_table()[static_cast<int>(r.body)].name, r.label);
    END_RCPP
}

SEXP bridge_gpu_decorate(SEXP result, SEXP target_recall) {
    BEGIN_RCPP
    return g::decorate_tuned_gpu_result(result, Rcpp::as<double>(target_recall));
    END_RCPP
}

SEXP bridge_gpu_tag_metal(SEXP result) {
    BEGIN_RCPP
    return g::tag_metal_knn_result(result);
    END_RCPP
}

// Read this after a pilot run: the log holds the calls of the latest run in the order they were
// made.
SEXP bridge_gpu_fake_calls(void) { return Rcpp::wrap(fake_calls); }

// The pilot on stand-in bodies: exact Euclidean reference; the index object
// is a list (or, with index_as_environment, an environment) holding the
// pointer 42L; a search below probe width good_p swaps each row's last
// neighbour for its (k + 1)-th, so the pilot recall there is (k - 1) / k.
SEXP bridge_gpu_run_pilot(SEXP data_, SEXP points_, SEXP k_, SEXP nlist_, SEXP nprobe_, SEXP recall_,
                          SEXP storage_, SEXP good_p_, SEXP index_as_environment_) {
    BEGIN_RCPP
    Rcpp::NumericMatrix data(data_), points(points_);
    const int good_p = Rcpp::as<int>(good_p_);
    const bool as_env = Rcpp::as<bool>(index_as_environment_);
    // Cleared at the start rather than the end, so the log can still be read after the run, even
    // one that stopped with an error.
    fake_calls.clear();
    // Links two bodies: set_nprobe writes it and search reads it, both by reference to this stack
    // frame, so b must not be used after this function returns. Until a width is set it is 0,
    // which counts as below any positive good_p.
    int current_p = 0;
    g::PilotBodies b;
    // exclude_self only reaches the log; the ranking ignores it, so a query that is also a row of
    // x finds itself at distance 0.
    b.exact = [](Rcpp::NumericMatrix x, Rcpp::NumericMatrix q, int k, bool exclude_self) -> SEXP {
        fake_calls.push_back("exact k=" + std::to_string(k) + (exclude_self ? " exclude" : " keep"));
        auto top = exact_top(x, q, k);
        return Rcpp::List::create(Rcpp::Named("indices") = top.first, Rcpp::Named("distances") = top.second);
    };
    // Builds no index and only records its arguments. devices must not be empty, since its first
    // entry is logged: a single device 0 shows as "devices=1:0".
    b.build = [as_env](SEXP, int k, const std::string& method, const std::vector<int>& devices, int nlist,
                       int nprobe, bool flag, const std::string& metric) -> SEXP {
        fake_calls.push_back("build k=" + std::to_string(k) + " " + method + " devices=" +
                             std::to_string(devices.size()) + ":" + std::to_string(devices[0]) + " nlist=" +
                             std::to_string(nlist) + " nprobe=" + std::to_string(nprobe) +
                             (flag ? " TRUE " : " FALSE ") + metric);
        // Offers the same pointer in either container, so both ways of looking it up can be
        // tested. The environment is a fresh child, which keeps the assignment out of the global
        // environment.
        if (as_env) {
            Rcpp::Environment env = Rcpp::Environment::global_env().new_child(true);
            env.assign("pointer", 42);
            return env;
        }
        return Rcpp::List::create(Rcpp::Named("pointer") = 42);
    };
    b.set_nprobe = [&current_p](SEXP handle, int p) -> SEXP {
        // Fails unless the driver took the pointer out of the index object and passed that, not
        // the container.
        if (Rf_asInteger(handle) != 42) Rcpp::stop("wrong handle");
        current_p = p;
        fake_calls.push_back("nprobe " + std::to_string(p));
        return R_NilValue;
    };
    // data is captured by value, but an Rcpp matrix copy shares the same R object, so no values
    // are duplicated.
    b.search = [&current_p, good_p, data](SEXP handle, SEXP query, int k, const std::string& storage) -> SEXP {
        if (Rf_asInteger(handle) != 42) Rcpp::stop("wrong handle");
        Rcpp::NumericMatrix q(query);
        fake_calls.push_back("search rows=" + std::to_string(q.nrow()) + " " + storage);
        // Asks for one neighbour more than needed, as the spare for the swap below; data therefore
        // needs at least k + 1 rows.
        auto top = exact_top(data, q, k + 1);
        Rcpp::IntegerMatrix idx(q.nrow(), k);
        Rcpp::NumericMatrix dist(q.nrow(), k);
        for (int i = 0; i < q.nrow(); ++i) {
            for (int c = 0; c < k; ++c) {
                // With k = 5 and good_p = 8, a search at width 4 keeps columns 0 to 3 and fills
                // column 4 from source 5, so 4 of 5 match (0.8). At width 8 the test is false and
                // all 5 match.
                const int src = (c == k - 1 && current_p < good_p) ? k : c;
                idx(i, c) = top.first(i, src);
                dist(i, c) = top.second(i, src);
            }
        }
        // A field the pilot replaces in place, ahead of the rest.
        return Rcpp::List::create(Rcpp::Named("indices") = idx, Rcpp::Named("backend_used") = "placeholder",
                                  Rcpp::Named("distances") = dist, Rcpp::Named("storage") = storage);
    };
    // The driver decides which bodies run and how often; an Rcpp::stop raised in one of them
    // surfaces as an R error through END_RCPP.
    return g::run_ivf_query_pilot(data, points, Rcpp::as<int>(k_), Rcpp::as<int>(nlist_),
                                  Rcpp::as<int>(nprobe_), Rcpp::as<double>(recall_),
                                  Rcpp::as<std::string>(storage_), b);
    END_RCPP
}

}  // extern "C"
