/*
 * Builds a FAISS index from R data once, keeps it behind an R handle and answers later queries
 * from it. The build clamps the requested parameters, constructs the index for the chosen kind,
 * trains it if needed, adds the rows and moves the finished record into the handle. A search gets
 * that record back, writes its own search settings into the stored index, runs the query and
 * assembles a result list. The record holds requested and applied values side by side, which lets
 * a search report adjustments. Searches on one handle share this state and must run one after
 * another.
 */
#include "faiss/faiss_fitted_index.h"

#include <faiss/IndexFlat.h>
#include <faiss/IndexIVF.h>
#include <faiss/IndexIVFFlat.h>
#include <faiss/IndexIVFPQ.h>
#include <faiss/IndexIVFPQFastScan.h>
#include <faiss/IndexNNDescent.h>
#include <faiss/IndexNSG.h>
#include <faiss/IndexRefine.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "faiss/direct_low_dim_flat_l2.h"
#include "faiss/faiss_call_scope.h"
#include "faiss/faiss_compat.h"
#include "faiss/faiss_distance_mode.h"
#include "faiss/faiss_input_adapter.h"
#include "faiss/faiss_result_list.h"
#include "faiss/faiss_search_driver.h"
#include "faiss/faiss_training_guard.h"
#include "faiss/faiss_ann_clamps.h"
#include "faiss/faiss_guarded_graph_indexes.h"
#include "faiss/index_handle_search.h"
#include "faiss/index_handles.h"
#include "interface/omp_thread_scope.h"

namespace vondrel {

namespace {

// These helpers return unprotected R objects, so a caller hands the result on at once instead of
// keeping it across another R allocation.
SEXP int1(int v) { return Rf_ScalarInteger(v); }
SEXP lgl1(bool v) { return Rf_ScalarLogical(v ? TRUE : FALSE); }
SEXP str1(const std::string& v) { return Rf_mkString(v.c_str()); }

// The three kind tests compare exact lower-case names and so expect a kind that has been through
// normalize_fitted_index_kind.
bool is_ivf_kind(const std::string& kind) { return kind == "ivf" || kind == "ivfpq" || kind == "ivfpq_fastscan"; }
bool is_pq_kind(const std::string& kind) { return kind == "ivfpq" || kind == "ivfpq_fastscan"; }
bool is_graph_kind(const std::string& kind) { return kind == "nsg" || kind == "nndescent"; }

// "euclidean" or "inner_product" (exact names) for the kinds that take both.
faiss::MetricType flat_or_ivf_metric(const std::string& metric, const char* label) {
    if (metric == "euclidean") return faiss::METRIC_L2;
    if (metric == "inner_product") return faiss::METRIC_INNER_PRODUCT;
    throw std::invalid_argument(std::string("FAISS fitted ") + label +
                                " supports metric = 'euclidean' or 'inner_product'");
}

// The concrete subclass matters: the search recognizes an L2 index by a cast to IndexFlatL2, and a
// plain IndexFlat with the same metric would fail that cast and lose the low-dimensional path.
std::unique_ptr<faiss::IndexFlat> flat_index(int p, faiss::MetricType metric) {
    if (metric == faiss::METRIC_INNER_PRODUCT) return std::make_unique<faiss::IndexFlatIP>(p);
    return std::make_unique<faiss::IndexFlatL2>(p);
}

// The index an IVF kind searches: the FastScan index inside a refinement wrapper.
faiss::IndexIVF* ivf_of(faiss::Index* index) {
    // The wrapper itself is not an IndexIVF, so without this step the cast below would give null
    // for a refined FastScan index. The returned pointer is borrowed; the record's index keeps
    // ownership.
    if (auto* refine = dynamic_cast<faiss::IndexRefine*>(index)) index = refine->base_index;
    return dynamic_cast<faiss::IndexIVF*>(index);
}

}  // namespace

// Lower-cases the name and folds three aliases, so "IVF_Flat" becomes "ivf". An unknown name
// passes through unchanged apart from case and is refused by the last branch of the build.
std::string normalize_fitted_index_kind(const std::string& kind) {
    std::string k = kind;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF, which a plain char can hold for non-ASCII bytes.
    for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (k == "ivf_flat") return "ivf";
    if (k == "ivf_pq") return "ivfpq";
    if (k == "fastscan") return "ivfpq_fastscan";
    return k;
}

// Argument problems found before the try block keep their own exception type. Everything derived
// from std::exception inside it, including the metric and row-count refusals, leaves as
// std::runtime_error with a common prefix.
SEXP faiss_index_build_float32_impl(SEXP data, const std::string& kind_arg, int nlist, int nprobe, int pq_m,
                                    int pq_nbits, int graph_degree, int search_width, int build_type,
                                    int n_iter, const std::string& metric,
                                    const std::string& distance_output_mode, int n_threads) {
    const std::pair<int, int> dims = faiss_input_dims(data, "data");
    const int n = dims.first;
    const int p = dims.second;
    const int max_threads = handle_thread_count(n_threads);
    const std::string kind = normalize_fitted_index_kind(kind_arg);
    const DistanceOutputMode mode = faiss_distance_output_mode(distance_output_mode, "fitted FAISS index");
    // The view has to stay alive until add has returned, because train and add both read
    // view.data.
    FaissFloat32View view = make_faiss_float32_view(data, "data", "euclidean", max_threads);

    try {
        auto record = std::make_unique<FittedFaissIndex>();
        FittedFaissIndex& r = *record;
        r.kind = kind;
        r.n = n;
        r.p = p;
        // Stored as given unless the kind applies a value below.
        r.nlist = r.requested_nlist = nlist;
        r.nprobe = r.requested_nprobe = nprobe;
        r.pq_m = r.requested_pq_m = pq_m;
        r.pq_nbits = r.requested_pq_nbits = pq_nbits;
        r.graph_degree = r.requested_graph_degree = graph_degree;
        r.search_width = r.requested_search_width = search_width;
        r.build_type = r.requested_build_type = build_type;
        r.n_iter = r.requested_n_iter = n_iter;
        // FastScan has no arguments of its own here: graph_degree carries its refine factor and
        // search_width its block size. Other kinds keep the raw arguments in these two fields.
        r.refine_factor = r.requested_refine_factor = graph_degree;
        r.bbs = r.requested_bbs = search_width;
        r.gk = kMissingInt;
        r.max_threads = max_threads;
        r.distance_output_mode = mode;
        r.metric = metric;
        r.input_layout = view.input_layout;
        r.input_owns_data = view.input_owns_data;

        bool inner_product = false;
        if (kind == "flat") {
            const faiss::MetricType mt = flat_or_ivf_metric(metric, "Flat");
            inner_product = mt == faiss::METRIC_INNER_PRODUCT;
            // Checked before any training, so a mode that does not suit the metric fails without
            // the cost of a build.
            faiss_require_mode_fits_metric(mode, inner_product, metric, "fitted FAISS index");
            r.index = flat_index(p, mt);
            r.index_type = inner_product ? "IndexFlatIPExternalPtr" : "IndexFlatL2ExternalPtr";
        } else if (is_ivf_kind(kind)) {
            const char* label = kind == "ivf" ? "IVF" : kind == "ivfpq" ? "IVFPQ" : "IVFPQ FastScan";
            const IvfListParams lists = clamp_ivf_lists(n, nlist, nprobe);
            r.nlist = lists.nlist;
            r.nprobe = lists.nprobe;
            const faiss::MetricType mt = flat_or_ivf_metric(metric, label);
            inner_product = mt == faiss::METRIC_INNER_PRODUCT;
            faiss_require_mode_fits_metric(mode, inner_product, metric, "fitted FAISS index");
            // The quantizer is declared before the IVF index and owned separately at first. If the
            // IVF constructor throws, the quantizer is still freed here, and on other early exits
            // the IVF index is destroyed before it.
            std::unique_ptr<faiss::IndexFlat> quantizer = flat_index(p, mt);
            std::unique_ptr<faiss::IndexIVF> ivf;
            std::string type;
            if (kind == "ivf") {
                ivf = std::make_unique<faiss::IndexIVFFlat>(quantizer.get(), p, lists.nlist, mt);
                type = "IndexIVFFlat";
            } else if (kind == "ivfpq") {
                // The list clamp inside gets the same arguments as the call above, so its lists
                // match and only the code settings are taken. With p = 10, a pq_m of 8 is applied
                // as 5, because the sub-quantizers must split the columns evenly.
                const IvfpqParams pq = clamp_ivfpq(n, p, nlist, nprobe, pq_m, pq_nbits, faiss_compat::kIvfpqMaxNbits);
                r.pq_m = pq.pq_m;
                r.pq_nbits = pq.pq_nbits;
                ivf = std::make_unique<faiss::IndexIVFPQ>(quantizer.get(), p, lists.nlist, r.pq_m, r.pq_nbits, mt);
                type = "IndexIVFPQ";
            } else {
                const FastScanParams fs = clamp_ivfpq_fastscan(n, p, nlist, nprobe, pq_m, graph_degree, search_width);
                r.pq_m = fs.pq_m;
                r.pq_nbits = fs.pq_nbits;
                r.refine_factor = fs.refine_factor;
                r.bbs = fs.bbs;
                auto fastscan = std::make_unique<faiss::IndexIVFPQFastScan>(quantizer.get(), p, lists.nlist, r.pq_m,
                                                                            4, mt, r.bbs);
                // Chosen from the applied block size, not the request: a request of 40 is stored
                // as 32 and gets implementation 12, while 64 gets 10.
                fastscan->implem = fastscan_heap_implem(r.bbs);
                ivf = std::move(fastscan);
                type = "IndexIVFPQFastScan";
            }
            // Ownership passes in two steps with nothing between them that can throw. Without
            // own_fields the quantizer would leak after the release; without the release it would
            // be deleted twice.
            ivf->own_fields = true;
            quantizer.release();
            ivf->nprobe = lists.nprobe;
            if (inner_product) type += "IP";
            // This is the condition behind fs.refine, and with it the applied refine factor equals
            // graph_degree. The wrapper therefore exists exactly when the stored factor is above
            // 1, which the search relies on when it reports "refine".
            if (kind == "ivfpq_fastscan" && graph_degree > 1) {
                // The wrapper goes around the index while it is still empty. Rows added later
                // through it reach both the FastScan codes and the flat vectors used for
                // re-ranking, so the two stay aligned.
                auto refine = std::make_unique<faiss::IndexRefineFlat>(ivf.get());
                refine->own_fields = true;
                // The wrapper now deletes the IVF index, which in turn deletes the quantizer, so
                // the local pointer has to let go.
                ivf.release();
                refine->k_factor = static_cast<float>(r.refine_factor);
                r.index = std::move(refine);
                type += "RefineFlat";
            } else {
                r.index = std::move(ivf);
            }
            // The suffixes accumulate in a fixed order: a refined inner-product FastScan index is
            // named "IndexIVFPQFastScanIPRefineFlatExternalPtr".
            r.index_type = type + "ExternalPtr";
        } else if (kind == "nsg") {
            if (n <= 100) throw std::invalid_argument("FAISS NSG requires more than 100 training rows in this FAISS build.");
            if (metric != "euclidean")
                throw std::invalid_argument("FAISS fitted NSG is currently validated only for metric = 'euclidean'");
            faiss_require_mode_fits_metric(mode, false, metric, "fitted FAISS index");
            // The handle has no k yet: its stored search width takes k's
            // place in the size of the starting k-NN graph.
            const int stored_l = clamp_nsg(n, 1, graph_degree, search_width, build_type).search_l;
            // The second call passes the settled width as k. With n = 1000, degree 32 and width
            // 100, gk becomes max(64, 2 x 100) = 200; k = 1 would have given only 64 and a thinner
            // starting graph for later searches with a larger k.
            const NsgParams g = clamp_nsg(n, stored_l, graph_degree, search_width, build_type);
            r.graph_degree = g.r;
            r.search_width = g.search_l;
            r.build_type = g.build_type;
            r.gk = g.gk;
            auto nsg = std::make_unique<GuardedIndexNSGFlat>(p, g.r);
            // The graph is built when rows are added, so GK and build_type must be set before add;
            // later changes would not reach the finished graph.
            nsg->nsg.search_L = g.search_l;
            nsg->GK = g.gk;
            nsg->build_type = static_cast<char>(g.build_type);
            r.index = std::move(nsg);
            r.index_type = "IndexNSGFlatExternalPtr";
        } else if (kind == "nndescent") {
            if (n <= 100)
                throw std::invalid_argument("FAISS NN-Descent requires more than 100 training rows in this FAISS build.");
            if (metric != "euclidean")
                throw std::invalid_argument("FAISS fitted NNDescent is currently validated only for metric = 'euclidean'");
            faiss_require_mode_fits_metric(mode, false, metric, "fitted FAISS index");
            // No k is known yet, so 1 stands in and leaves positive requests below n as they are.
            // The search clamps its width again with the real k.
            const NndescentParams g = clamp_nndescent(n, 1, graph_degree, n_iter, search_width);
            r.graph_degree = g.graph_k;
            r.n_iter = g.n_iter;
            r.search_width = g.search_l;
            auto nnd = std::make_unique<GuardedIndexNNDescentFlat>(p, g.graph_k);
            // The iteration count is used while add builds the graph, so it has to be in place
            // before then.
            nnd->nndescent.iter = g.n_iter;
            nnd->nndescent.search_L = g.search_l;
            r.index = std::move(nnd);
            r.index_type = "IndexNNDescentFlatExternalPtr";
        } else {
            throw std::invalid_argument("Unsupported fitted FAISS index kind: " + kind);
        }

        bool trained_here = false;
        {
            // The inner block ends the scope right after add, so thread counts are restored and
            // buffered console output is replayed before the R attributes are written.
            FaissCallScope scope(max_threads);
            faiss_require_trainable_rows(*r.index, view.data, n);
            // A flat index starts out trained, so training is skipped and trained_here stays
            // false. The IVF kinds must be trained before add, which needs their centroids to
            // assign rows to lists.
            if (!r.index->is_trained) {
                r.index->train(n, view.data);
                trained_here = true;
            }
            r.index->add(n, view.data);
        }
        r.index_trained = r.index->is_trained;
        // Reaching this point means train and add returned without throwing, so the kind alone
        // settles these flags.
        r.centroids_trained = r.inverted_lists_built = is_ivf_kind(kind);
        r.pq_codebooks_trained = r.pq_codes_built = is_pq_kind(kind);
        // One train call fits both the centroids and the PQ codebooks, so an IVF-PQ build reports
        // 1 in both counters, plain IVF reports 1 and 0, and the other kinds report 0 in both.
        r.build_train_call_count = trained_here && is_ivf_kind(kind) ? 1 : 0;
        r.build_pq_train_call_count = trained_here && is_pq_kind(kind) ? 1 : 0;

        // RObject protects the handle from R's garbage collector while the attributes below
        // allocate.
        Rcpp::RObject handle = new_index_handle(IndexHandleKind::fitted);
        // The specific class comes first, so S3 dispatch tries for example
        // "Vondrel_faiss_ivf_index" before the common "Vondrel_faiss_index".
        Rcpp::CharacterVector classes = Rcpp::CharacterVector::create("Vondrel_faiss_" + kind + "_index",
                                                                      "Vondrel_faiss_index");
        set_handle_attribute(handle, "class", classes);
        set_handle_attribute(handle, "kind", str1(kind));
        set_handle_attribute(handle, "index_type", str1(r.index_type));
        set_handle_attribute(handle, "n", int1(n));
        set_handle_attribute(handle, "p", int1(p));
        set_handle_attribute(handle, "nlist", int1(r.nlist));
        set_handle_attribute(handle, "nprobe", int1(r.nprobe));
        set_handle_attribute(handle, "pq_m", int1(r.pq_m));
        set_handle_attribute(handle, "pq_nbits", int1(r.pq_nbits));
        set_handle_attribute(handle, "graph_degree", int1(r.graph_degree));
        set_handle_attribute(handle, "search_width", int1(r.search_width));
        set_handle_attribute(handle, "build_type", int1(r.build_type));
        set_handle_attribute(handle, "n_iter", int1(r.n_iter));
        set_handle_attribute(handle, "refine_factor", int1(r.refine_factor));
        set_handle_attribute(handle, "bbs", int1(r.bbs));
        set_handle_attribute(handle, "max_threads", int1(max_threads));
        set_handle_attribute(handle, "metric", str1(metric));
        set_handle_attribute(handle, "input_type", str1("float32"));
        set_handle_attribute(handle, "input_layout", str1(view.input_layout));
        set_handle_attribute(handle, "input_owns_data", lgl1(view.input_owns_data));
        set_handle_attribute(handle, "float32_compatibility_conversion", lgl1(view.float32_compatibility_conversion));
        set_handle_attribute(handle, "index_trained", lgl1(r.index_trained));
        set_handle_attribute(handle, "centroids_trained", lgl1(r.centroids_trained));
        set_handle_attribute(handle, "inverted_lists_built", lgl1(r.inverted_lists_built));
        set_handle_attribute(handle, "build_train_call_count", int1(r.build_train_call_count));
        set_handle_attribute(handle, "pq_codebooks_trained", lgl1(r.pq_codebooks_trained));
        set_handle_attribute(handle, "pq_codes_built", lgl1(r.pq_codes_built));
        set_handle_attribute(handle, "build_pq_train_call_count", int1(r.build_pq_train_call_count));
        // Ownership moves last, after the attributes have been read from the record. If any
        // earlier step throws, the local unique_ptr still frees the record and its index.
        adopt_fitted_record(handle, std::move(record));
        return handle;
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("FAISS fitted-index build failed: ") + e.what());
    }
}

// Answers all query rows with a single search of the stored index and never trains or adds. The
// arguments and the index type are checked before the result buffers are allocated.
SEXP faiss_index_search_float32_impl(SEXP index, SEXP points, int k, bool exclude_self, int search_width,
                                     int n_threads, const std::string& distance_storage) {
    if (k < 1) throw std::invalid_argument("k must be positive");
    FittedFaissIndex& record = fitted_handle_for_search(index);
    if (k > record.n) throw std::invalid_argument("k must not exceed the fitted FAISS index size");
    // FAISS's NN-descent search draws a starting pool of at least k_search
    // distinct rows from the other rows: k_search = n divides by zero.
    if (record.kind == "nndescent" && (exclude_self ? k + 1 : k) >= record.n)
        throw std::invalid_argument(
            "k must be smaller than the fitted FAISS NNDescent index size, and smaller than that size minus one "
            "when the query rows themselves are excluded");
    // The thread limit given at build time is a ceiling: a request of 8 on a handle built with 4
    // runs with 4, and a request of 0 runs with 1.
    const int threads = std::max(1, std::min(n_threads, record.max_threads));
    const bool float_storage = faiss_float_storage(distance_storage);
    // A width below 1, R's NA included, selects the stored one. For the graph kinds that is the
    // value already clamped at build time.
    const int width = search_width >= 1 ? search_width : record.search_width;
    const std::string& kind = record.kind;

    // Both stay NA unless the kind sets one, so the result list shows which setting applied.
    int search_nprobe = NA_INTEGER;
    int search_l = NA_INTEGER;
    if (is_ivf_kind(kind)) {
        faiss::IndexIVF* ivf = ivf_of(record.index.get());
        if (ivf == nullptr) throw std::runtime_error("Stored FAISS IVF index pointer has an unexpected type");
        // For the IVF kinds the width is a number of probes. With 10 lists, a width of 50 probes
        // all 10.
        search_nprobe = std::max(1, std::min(width, record.nlist));
        ivf->nprobe = static_cast<std::size_t>(search_nprobe);
    } else if (kind == "nsg") {
        auto* nsg = dynamic_cast<faiss::IndexNSG*>(record.index.get());
        if (nsg == nullptr) throw std::runtime_error("Stored FAISS NSG index pointer has an unexpected type");
        // The clamp runs again because k is now known: a width of 20 with k = 50 is raised to 50.
        // Only search_l is taken, since the graph's degree and gk were fixed by the build.
        search_l = clamp_nsg(record.n, k, record.graph_degree, width, record.build_type).search_l;
        nsg->nsg.search_L = search_l;
    } else if (kind == "nndescent") {
        auto* nnd = dynamic_cast<faiss::IndexNNDescent*>(record.index.get());
        if (nnd == nullptr) throw std::runtime_error("Stored FAISS NNDescent index pointer has an unexpected type");
        // The result stays below n: with 200 rows, a width of 500 becomes 199.
        search_l = clamp_nndescent(record.n, k, record.graph_degree, record.n_iter, width).search_l;
        nnd->nndescent.search_L = search_l;
    }

    FaissFloat32View view = make_faiss_float32_view(points, "points", "euclidean", threads);
    // The index reads p floats for each query row, so a narrower matrix would be read past its end
    // and a wider one would be misaligned from the second row on.
    if (view.ncol != record.p)
        throw std::invalid_argument("points must have the same number of columns as the fitted FAISS index");

    // The extra neighbour makes up for the query's own row, which is dropped later: k = 5 searches
    // for 6. The minimum keeps the request within the stored rows.
    const int k_search = exclude_self ? std::min(k + 1, record.n) : k;
    const std::int64_t nq = view.nrow;
    // The product is formed in size_t: 1,000,000 queries with 3,000 neighbours need 3,000,000,000
    // values, more than a 32-bit int can hold.
    std::vector<float> distances(static_cast<std::size_t>(nq) * k_search);
    std::vector<faiss::idx_t> labels(static_cast<std::size_t>(nq) * k_search);

    // The refinement asks the FastScan index for k_search x factor
    // candidates; more than the rows it holds only allocates.
    if (auto* refine = dynamic_cast<faiss::IndexRefine*>(record.index.get()))
        refine->k_factor = static_cast<float>(fastscan_refine_k_factor(record.refine_factor, record.n, k_search));

    // Declared outside the try block, so the thread counts remain set until the function returns,
    // while the result list is assembled too.
    FaissCallScope scope(threads);
    try {
        auto* flat_l2 = dynamic_cast<faiss::IndexFlatL2*>(record.index.get());
        // The direct scan writes the same nq x k_search layout as FAISS's search, so the code
        // below does not need to know which path ran. It covers Euclidean data of up to 3 columns.
        if (kind == "flat" && record.metric == "euclidean" && record.p <= kDirectLowDimMax && flat_l2 != nullptr) {
            direct_low_dim_flat_l2_search(view.data, nq, *flat_l2, k_search, distances.data(), labels.data(),
                                          threads);
        } else {
            record.index->search(nq, view.data, k_search, distances.data(), labels.data());
        }
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("FAISS fitted-index search failed: ") + e.what());
    }

    const bool ivf = is_ivf_kind(kind);
    const bool graph = is_graph_kind(kind);
    // Settings that do not belong to the kind are passed as NA: list and probe counts are given
    // only for the IVF kinds, degree and width only for the graph kinds.
    FaissResultList out = faiss_knn_result_list(
        labels.data(), distances.data(), nq, k_search, k, exclude_self, exclude_self, record.index_type, false,
        record.distance_output_mode, threads, ivf ? record.nlist : NA_INTEGER, ivf ? search_nprobe : NA_INTEGER,
        graph ? record.graph_degree : NA_INTEGER, graph ? search_l : NA_INTEGER, float_storage);
    const bool trained = record.index->is_trained;
    out.set_bool("index_reused", true);
    out.set_int("index_n", record.n);
    out.set_int("index_p", record.p);
    out.set_bool("index_trained", trained);
    out.set_bool("index_training_reused", trained);
    out.set_int("build_train_call_count", record.build_train_call_count);
    out.set_int("search_train_call_count", 0);
    out.set_bool("vectors_reused", true);
    out.set_int("query_n", static_cast<int>(nq));
    out.set_bool("batch_query", true);
    out.set_int("query_call_count", 1);
    out.set_string("input_type", "float32");
    // The layout seen at build time stands before the separator and that of the query matrix after
    // it.
    out.set_string("input_layout", record.input_layout + ";fitted_index_query:" + view.input_layout);
    out.set_bool("input_owns_data", view.input_owns_data);
    out.set_bool("index_input_owns_data", record.input_owns_data);
    out.set_bool("float32_compatibility_conversion", view.float32_compatibility_conversion);
    out.set_string("kind", kind);
    if (ivf) {
        out.set_int("nlist", record.nlist);
        out.set_int("nprobe", search_nprobe);
        // This is the probe count applied at build time; "nprobe" and "search_nprobe" both give
        // the one used by this search.
        out.set_int("build_nprobe", record.nprobe);
        out.set_int("search_nprobe", search_nprobe);
        out.set_int("requested_nlist", record.requested_nlist);
        out.set_int("requested_nprobe", record.requested_nprobe);
        out.set_bool("centroids_reused", record.centroids_trained);
        out.set_bool("inverted_lists_reused", record.inverted_lists_built);
        // The probe count requested at build time is compared with the one used now, so searching
        // with 16 probes on a handle built with 8 reports true.
        out.set_bool("ivf_parameters_adjusted",
                     record.requested_nlist != record.nlist || record.requested_nprobe != search_nprobe);
    }
    if (is_pq_kind(kind)) {
        out.set_int("pq_m", record.pq_m);
        out.set_int("pq_nbits", record.pq_nbits);
        out.set_int("requested_pq_m", record.requested_pq_m);
        out.set_int("requested_pq_nbits", record.requested_pq_nbits);
        out.set_bool("pq_codebooks_reused", record.pq_codebooks_trained);
        out.set_bool("pq_codes_reused", record.pq_codes_built);
        out.set_bool("pq_training_reused", record.pq_codebooks_trained);
        out.set_int("build_pq_train_call_count", record.build_pq_train_call_count);
        out.set_int("search_pq_train_call_count", 0);
        out.set_bool("pq_parameters_adjusted",
                     record.requested_pq_m != record.pq_m || record.requested_pq_nbits != record.pq_nbits);
    }
    if (kind == "ivfpq_fastscan") {
        out.set_bool("fastscan", true);
        out.set_bool("refine", record.refine_factor > 1);
        // This is the factor applied at build time. The search may have handed FAISS a smaller
        // one, bounded by the number of rows.
        out.set_int("refine_factor", record.refine_factor);
        out.set_int("requested_refine_factor", record.requested_refine_factor);
        out.set_int("bbs", record.bbs);
        out.set_int("requested_bbs", record.requested_bbs);
    }
    if (kind == "nsg") {
        out.set_int("r", record.graph_degree);
        out.set_int("search_l", search_l);
        out.set_int("build_type", record.build_type);
        out.set_int("gk", record.gk);
        out.set_int("requested_r", record.requested_graph_degree);
        out.set_int("requested_search_l", record.requested_search_width);
        out.set_int("requested_build_type", record.requested_build_type);
        // Degree and build type are compared as built, but the width as used by this search, so
        // the flag can differ between searches on the same handle.
        out.set_bool("nsg_parameters_adjusted", record.requested_graph_degree != record.graph_degree ||
                                                    record.requested_search_width != search_l ||
                                                    record.build_type != record.requested_build_type);
    }
    if (kind == "nndescent") {
        out.set_int("graph_k", record.graph_degree);
        out.set_int("n_iter", record.n_iter);
        out.set_int("search_l", search_l);
        out.set_int("requested_graph_k", record.requested_graph_degree);
        out.set_int("requested_n_iter", record.requested_n_iter);
        out.set_int("requested_search_l", record.requested_search_width);
        // As with NSG, the width compared is the one from this search, so raising it to reach k
        // also sets the flag.
        out.set_bool("nndescent_parameters_adjusted", record.requested_graph_degree != record.graph_degree ||
                                                          record.requested_n_iter != record.n_iter ||
                                                          record.requested_search_width != search_l);
    }
    return out.build();
}

}  // namespace vondrel
