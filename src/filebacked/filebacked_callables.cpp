// Bodies of the file-backed native callables: each forwards its R values to
// the operation; the generated wrappers run them inside the call envelope.
#include <Rcpp.h>

#include "filebacked/knn_rows_read.h"
#include "filebacked/matrix_knn_batch.h"
#include "filebacked/metal_file_ivf_plan.h"

// The v1 signature has no devices argument, so R_NilValue fills that place; v1 and v2 end in the
// same implementation.
SEXP Vondrel_matrix_knn_batch_v1_body(SEXP query, SEXP reference, SEXP row_ids, SEXP k, SEXP backend, SEXP method,
                                      SEXP block_rows, SEXP memory_limit, SEXP threads, SEXP exclude_self) {
    return vondrel::matrix_knn_batch_impl(query, reference, row_ids, k, backend, method, block_rows, memory_limit,
                                          threads, exclude_self, R_NilValue);
}

// Every parameter is a SEXP, so the compiler would not notice two swapped arguments: the order
// here has to follow matrix_knn_batch_impl, with devices last.
SEXP Vondrel_matrix_knn_batch_v2_body(SEXP query, SEXP reference, SEXP row_ids, SEXP k, SEXP backend, SEXP method,
                                      SEXP block_rows, SEXP memory_limit, SEXP threads, SEXP exclude_self,
                                      SEXP devices) {
    return vondrel::matrix_knn_batch_impl(query, reference, row_ids, k, backend, method, block_rows, memory_limit,
                                          threads, exclude_self, devices);
}

// There is no return statement, so this body relies on metal_file_ivf_unavailable never coming
// back.
SEXP Vondrel_metal_file_ivf_v1_body() { vondrel::metal_file_ivf_unavailable(); }

SEXP Vondrel_metal_file_ivf_plan_v1_body(SEXP spec, SEXP k, SEXP memory_budget_bytes) {
    return vondrel::metal_file_ivf_plan(spec, k, memory_budget_bytes);
}

SEXP Vondrel_knn_rows_read_v1_body(SEXP settings) { return vondrel::knn_rows_read_impl(settings); }
