// The CUDA IVF query pilot: its .Call front and the driver that runs the
// pilot around the GPU bodies.
#include <Rcpp.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "gpu/gpu_result_fields.h"
#include "gpu/gpu_route_bodies.h"
#include "gpu/ivf_query_pilot.h"
#include "gpu/ivf_query_pilot_driver.h"

namespace vondrel {
namespace gpu {

namespace {

// Returns the first element with the given name and throws when there is none, so callers never
// receive a silent NULL. The element belongs to the list, which must stay protected while the
// element is in use.
SEXP element(SEXP list, const char* name, const char* what) {
    if (TYPEOF(list) != VECSXP) throw std::invalid_argument(std::string(what) + " is not a list");
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    // A list without names skips the search and ends in the same error as an absent name.
    if (TYPEOF(names) == STRSXP) {
        for (R_xlen_t i = 0; i < Rf_xlength(list); ++i) {
            if (std::string(CHAR(STRING_ELT(names, i))) == name) return VECTOR_ELT(list, i);
        }
    }
    throw std::invalid_argument(std::string(what) + " has no element \"" + name + "\"");
}

// An integer matrix of `rows` rows and at least `cols` columns.
Rcpp::IntegerMatrix indices_of(SEXP result, int rows, int cols, const char* what) {
    Rcpp::IntegerMatrix idx(element(result, "indices", what));
    // The row count must match exactly because count_pilot_hits() uses it as the column stride;
    // extra columns do no harm.
    if (idx.nrow() != rows || idx.ncol() < cols) {
        throw std::invalid_argument(std::string(what) + " indices have the wrong shape");
    }
    return idx;
}

}  // namespace

PilotBodies build_pilot_bodies() {
    PilotBodies b;
    b.exact = faiss_gpu_flat_knn_impl;
    b.build = faiss_gpu_index_build_impl;
    b.set_nprobe = faiss_gpu_index_set_nprobe_impl;
    b.search = faiss_gpu_index_search_impl;
    return b;
}

// The full query set is searched once, after the pilot has met its target; each earlier failure
// leaves by exception.
SEXP run_ivf_query_pilot(Rcpp::NumericMatrix data, Rcpp::NumericMatrix points, int k, int nlist, int nprobe,
                         double target_recall, const std::string& distance_storage, const PilotBodies& bodies) {
    const PilotControls controls{data.nrow(), data.ncol(), points.nrow(), points.ncol(), k,
                                 nlist,       nprobe,      target_recall, distance_storage};
    // Later steps depend on this: at least one query row keeps the recall divisor above zero, and
    // k below the data rows leaves room for neighbour k + 1.
    if (!pilot_controls_valid(controls)) throw std::invalid_argument(kPilotInvalidMessage);

    const std::vector<int> rows = draw_pilot_rows(points.nrow());
    const int m = static_cast<int>(rows.size());
    const int d = points.ncol();
    Rcpp::NumericMatrix pilot(m, d);
    Rcpp::IntegerVector pilot_rows(m);
    for (int i = 0; i < m; ++i) {
        for (int j = 0; j < d; ++j) pilot(i, j) = points(rows[i], j);
        // Reported to R, so 1-based; the copy above uses the 0-based row.
        pilot_rows[i] = rows[i] + 1;
    }

    // Exact reference with one extra column for the k-th boundary test.
    Rcpp::RObject reference = bodies.exact(data, pilot, k + 1, false);
    const Rcpp::IntegerMatrix ref_idx = indices_of(reference, m, k + 1, "FAISS GPU Flat reference");
    const Rcpp::NumericMatrix ref_dist(element(reference, "distances", "FAISS GPU Flat reference"));
    if (ref_dist.nrow() != m || ref_dist.ncol() < k + 1) {
        throw std::invalid_argument("FAISS GPU Flat reference distances have the wrong shape");
    }
    // Columns k - 1 and k hold neighbours k and k + 1. When they tie, which one belongs to the top
    // k is arbitrary and recall by id would mislead: 1.0 and 1.0000005 differ by less than 1e-6 of
    // their size and stop the pilot.
    for (int i = 0; i < m; ++i) {
        if (kth_boundary_tie(ref_dist(i, k - 1), ref_dist(i, k))) throw std::invalid_argument(kPilotTiesMessage);
    }

    // Built once, after the tie test, and reused for every probe width and for the final search.
    Rcpp::RObject index_object = bodies.build(data, k, "ivf", std::vector<int>{0}, nlist, nprobe, false, "euclidean");
    // element() reads only plain lists, so an index object of another type is converted first.
    if (TYPEOF(index_object) != VECSXP) {
        Rcpp::Function as_list("as.list", R_BaseEnv);
        index_object = as_list(index_object);
    }
    Rcpp::RObject handle(element(index_object, "pointer", "GPU index object"));

    std::vector<int> trace_nprobe;
    std::vector<double> trace_recall;
    double recall = 0.0;
    // With nprobe 8 and nlist 50 the widths are 8, 16, 32, 50. The loop ends at the first width
    // that meets the target, or by exception at nlist.
    for (int p = nprobe;; p = next_probe_width(p, nlist)) {
        bodies.set_nprobe(handle, p);
        Rcpp::RObject approx = bodies.search(handle, pilot, k, "double");
        const Rcpp::IntegerMatrix approx_idx = indices_of(approx, m, k, "FAISS GPU IVF pilot search");
        // The reference has a column more than k, but only its first k columns can score a hit.
        const std::int64_t hits = count_pilot_hits(approx_idx.begin(), ref_idx.begin(), m, k, ref_idx.ncol());
        // For m = 128 and k = 10, 1216 hits of 1280 give 0.95. Converting m before multiplying
        // avoids int overflow.
        recall = static_cast<double>(hits) / (static_cast<double>(m) * k);
        trace_nprobe.push_back(p);
        trace_recall.push_back(recall);
        if (recall >= target_recall) break;
        // Tested after the recall, so the full width still gets its own attempt.
        if (p >= nlist) throw std::runtime_error(kPilotMissedMessage);
    }

    // No width is passed: the search relies on the one last set on the handle by the loop.
    Rcpp::RObject out = bodies.search(handle, points, k, distance_storage);
    out = set_list_element(out, "backend_used", Rcpp::wrap(std::string("faiss_gpu_ivf_flat")));
    out = set_list_element(out, "target_recall", Rf_ScalarReal(target_recall));
    out = set_list_element(out, "pilot_recall", Rf_ScalarReal(recall));
    out = set_list_element(out, "pilot_rows", pilot_rows);
    out = set_list_element(out, "pilot_reference_backend", Rcpp::wrap(std::string("faiss_gpu_flat_exact")));
    Rcpp::List trace = Rcpp::List::create(Rcpp::Named("nprobe") = trace_nprobe,
                                          Rcpp::Named("recall") = trace_recall);
    out = set_list_element(out, "pilot_probe_trace", trace);
    // A constant, since this point is reached only after the loop met the target.
    out = set_list_element(out, "target_met", Rf_ScalarLogical(TRUE));
    return out;
}

}  // namespace gpu
}  // namespace vondrel

SEXP nn_faiss_gpu_ivf_query_pilot_cpp(Rcpp::NumericMatrix data, Rcpp::NumericMatrix points, int k, int nlist,
                                      int nprobe, double target_recall, std::string distance_storage) {
    return vondrel::gpu::run_ivf_query_pilot(data, points, k, nlist, nprobe, target_recall, distance_storage,
                                             vondrel::gpu::build_pilot_bodies());
}
