#include "faiss/index_handle_search.h"

#include <faiss/IndexFlat.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vondrel {

void require_points_are_indexed_rows(const FaissFloat32View& points, int n, const faiss::Index* stored_rows) {
    bool same = points.nrow == n;
    if (same) {
        const auto* flat = dynamic_cast<const faiss::IndexFlat*>(stored_rows);
        if (flat != nullptr) {
            const std::size_t bytes = static_cast<std::size_t>(points.size()) * sizeof(float);
            same = flat->ntotal == n && flat->d == points.ncol && flat->codes.size() == bytes &&
                   std::memcmp(flat->codes.data(), points.data, bytes) == 0;
        }
    }
    if (!same) throw std::invalid_argument("self-neighbor exclusion requires points to be data");
}

double handle_double_attribute(SEXP handle, const char* name) {
    SEXP value = Rf_getAttrib(handle, Rf_install(name));
    if ((TYPEOF(value) == REALSXP || TYPEOF(value) == INTSXP || TYPEOF(value) == LGLSXP) && XLENGTH(value) == 1)
        return Rf_asReal(value);
    return NA_REAL;
}

}  // namespace vondrel
