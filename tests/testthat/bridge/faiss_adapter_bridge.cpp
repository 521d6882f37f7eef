// Test-time bridge to the FAISS adapter pieces of the installed library:
// result conversion, row re-sort, batch loop, GPU metadata, thread counts and
// the k-means fit. Compiled against the package sources' headers and linked
// against Vondrel.so; nothing here is part of the package.
#include <Rcpp.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "faiss/blas_thread_scope.h"
#include "faiss/faiss_batched_search.h"
#include "faiss/faiss_input_adapter.h"
#include "faiss/faiss_kmeans.h"
#include "faiss/faiss_knn_conversion.h"
#include "faiss/faiss_result_list.h"

using namespace Rcpp;

namespace {

// Runs fn with file descriptor 2 sent to a temporary file; returns what
// reached it.
template <typename F>
std::string with_fd2_captured(F fn) {
    std::fflush(stderr);
    FILE* tmp = std::tmpfile();
    const int saved = dup(2);
    dup2(fileno(tmp), 2);
    try {
        fn();
    } catch (...) {
        std::fflush(stderr);
        dup2(saved, 2);
        close(saved);
        std::fclose(tmp);
        throw;
    }
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text;
    std::rewind(tmp);
    int c;
    while ((c = std::fgetc(tmp)) != EOF) text.push_back(static_cast<char>(c));
    std::fclose(tmp);
    return text;
}

}  // namespace

extern "C" {

// labels / distances: nq x k_search R matrices (one row per query).
SEXP bridge_faiss_result_list(SEXP labels, SEXP distances, SEXP k, SEXP points_are_data,
                              SEXP exclude_self, SEXP mode, SEXP float_storage) {
    BEGIN_RCPP
    NumericMatrix lab(labels);
    NumericMatrix dis(distances);
    const int nq = lab.nrow();
    const int ks = lab.ncol();
    std::vector<std::int64_t> l(static_cast<std::size_t>(nq) * ks);
    std::vector<float> d(static_cast<std::size_t>(nq) * ks);
    for (int i = 0; i < nq; ++i) {
        for (int j = 0; j < ks; ++j) {
            l[i * ks + j] = static_cast<std::int64_t>(lab(i, j));
            d[i * ks + j] = static_cast<float>(dis(i, j));
        }
    }
    vondrel::FaissResultList out = vondrel::faiss_knn_result_list(
        l.data(), d.data(), nq, ks, as<int>(k), as<bool>(points_are_data), as<bool>(exclude_self),
        "IndexTest", true, as<int>(mode), 2, NA_INTEGER, 4, NA_INTEGER, NA_INTEGER,
        as<bool>(float_storage));
    return out.build();
    END_RCPP
}

SEXP bridge_faiss_sort_rows(SEXP indices, SEXP distances) {
    BEGIN_RCPP
    IntegerMatrix idx = clone(IntegerMatrix(indices));
    NumericMatrix dis = clone(NumericMatrix(distances));
    vondrel::faiss_sort_knn_rows(idx.begin(), dis.begin(), idx.nrow(), idx.ncol());
    return List::create(_["indices"] = idx, _["distances"] = dis);
    END_RCPP
}

SEXP bridge_faiss_gpu_metadata(SEXP n, SEXP nq, SEXP d, SEXP k_search) {
    BEGIN_RCPP
    vondrel::FaissResultList out;
    vondrel::faiss_gpu_transfer_metadata(out, true, as<int>(n), as<int>(nq), as<int>(d),
                                         as<int>(k_search));
    return out.build();
    END_RCPP
}

// Batch loop with a search that fails with `message` whenever a batch holds
// more than fail_above queries (never when fail_above is NA).
SEXP bridge_faiss_batches(SEXP nq, SEXP k, SEXP gpu, SEXP message, SEXP fail_above) {
    BEGIN_RCPP
    const int limit = as<int>(fail_above);
    const std::string text = as<std::string>(message);
    const vondrel::FaissBatchedSearchResult r = vondrel::run_faiss_query_batches(
        as<int>(nq), as<int>(k), as<bool>(gpu), as<bool>(gpu),
        [&](std::int64_t, std::int64_t count) {
            if (limit != NA_INTEGER && count > limit) throw std::runtime_error(text);
        });
    return IntegerVector::create(_["batch_size"] = r.batch_size, _["batches"] = r.batches);
    END_RCPP
}

SEXP bridge_faiss_thread_counts() {
    BEGIN_RCPP
#ifdef _OPENMP
    const int omp = omp_get_max_threads();
#else
    const int omp = 1;
#endif
    return IntegerVector::create(_["omp"] = omp, _["blas"] = vondrel::blas_thread_count(),
                                 _["blas_control"] = vondrel::blas_thread_control_available());
    END_RCPP
}

// Sets the OpenMP and BLAS thread counts of the process (test set-up).
SEXP bridge_faiss_set_thread_counts(SEXP omp, SEXP blas) {
    BEGIN_RCPP
#ifdef _OPENMP
    omp_set_num_threads(as<int>(omp));
#endif
    typedef void (*Set)(int);
    static Set set = reinterpret_cast<Set>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"));
    if (set != nullptr) set(as<int>(blas));
    return R_NilValue;
    END_RCPP
}

// FAISS k-means fit on the rows of `data`; returns the error text (or NULL),
// the labels and whatever reached file descriptor 2 during the call.
SEXP bridge_faiss_kmeans_fit(SEXP data, SEXP k, SEXP min_points, SEXP n_threads) {
    BEGIN_RCPP
    NumericMatrix x(data);
    std::vector<float> rows;
    vondrel::faiss_finite_float_copy(x, rows, 1);
    vondrel::FaissKmeansSettings s;
    s.k = as<int>(k);
    s.niter = 5;
    s.min_points_per_centroid = as<int>(min_points);
    s.max_points_per_centroid = vondrel::faiss_kmeans_max_points_per_centroid(x.nrow(), s.k);
    s.n_threads = as<int>(n_threads);
    std::string error;
    std::vector<int> labels;
    const std::string fd2 = with_fd2_captured([&]() {
        try {
            labels = vondrel::faiss_kmeans_fit(rows.data(), x.nrow(), x.ncol(), s).labels;
        } catch (const std::exception& e) {
            error = e.what();
        }
    });
    return List::create(_["error"] = error.empty() ? R_NilValue : wrap(error),
                        _["labels"] = wrap(labels), _["fd2"] = fd2);
    END_RCPP
}

// The FAISS float32 view of x, optionally followed by its zero-row flags.
SEXP bridge_faiss_view(SEXP x, SEXP metric, SEXP normalize) {
    BEGIN_RCPP
    const std::string m = as<std::string>(metric);
    vondrel::FaissFloat32View v = vondrel::make_faiss_float32_view(x, "data", m, 2);
    std::vector<std::uint8_t> flags = v.zero_rows;
    if (as<bool>(normalize)) flags = vondrel::normalize_faiss_float32_view(v, m);
    NumericMatrix rows(v.nrow, v.ncol);
    for (int i = 0; i < v.nrow; ++i) {
        for (int j = 0; j < v.ncol; ++j) rows(i, j) = v.row(i)[j];
    }
    return List::create(_["rows"] = rows, _["input_layout"] = v.input_layout,
                        _["input_owns_data"] = v.input_owns_data,
                        _["float32_compatibility_conversion"] = v.float32_compatibility_conversion,
                        _["zero_rows"] = IntegerVector(flags.begin(), flags.end()));
    END_RCPP
}

}  // extern "C"
