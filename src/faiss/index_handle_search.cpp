/*
 * Clamps thread requests to the available processors and reads one-number attributes from R
 * handles.
 */
#include "faiss/index_handle_search.h"

#include <algorithm>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "interface/omp_thread_scope.h"

namespace vondrel {

int handle_thread_count(int requested) {
#ifdef _OPENMP
    const int processors = std::max(1, omp_get_num_procs());
#else
    const int processors = 1;
#endif
    // A request of zero or below, NA_integer_ (INT_MIN) included, ends as 1.
    return std::max(1, std::min({requested, kMaxOmpThreads, processors}));
}

double handle_double_attribute(SEXP handle, const char* name) {
    SEXP value = Rf_getAttrib(handle, Rf_install(name));
    if ((TYPEOF(value) == REALSXP || TYPEOF(value) == INTSXP || TYPEOF(value) == LGLSXP) && XLENGTH(value) == 1)
        return Rf_asReal(value);
    // A vector of length two lands here too.
    return NA_REAL;
}

}  // namespace vondrel
