/*
 * Normalises the rows of a view for the cosine and correlation metrics and narrows column-major
 * doubles to row-major floats. Normalising replaces the view's storage, so row pointers taken
 * earlier must not be used afterwards.
 */
#include "faiss/faiss_float32_view.h"

#include <stdexcept>

#include "faiss/faiss_thread_request.h"
#include "interface/row_major_copy.h"
#include "interface/row_normalize.h"

namespace vondrel {

bool faiss_metric_normalizes(const std::string& metric) {
    return metric == "cosine" || metric == "correlation";
}

std::vector<std::uint8_t> normalize_faiss_float32_view(FaissFloat32View& view,
                                                       const std::string& metric) {
    const std::size_t rows = static_cast<std::size_t>(view.nrow);
    if (!faiss_metric_normalizes(metric)) return std::vector<std::uint8_t>(rows, 0);
    // Filled flags mark rows as already normalised, so a repeat call neither normalises again nor
    // extends input_layout. A view therefore serves one normalising metric.
    if (!view.zero_rows.empty()) return view.zero_rows;

    const bool center = metric == "correlation";
    const std::int64_t d = view.ncol;
    std::vector<float> normalized(static_cast<std::size_t>(view.size()));
    std::vector<std::uint8_t> flags(rows, 0);
    // Each row is worked on in double and narrowed once at the end, which limits rounding. Under
    // correlation a constant row such as (2, 2, 2) centres to zero and is flagged.
    std::vector<double> row(static_cast<std::size_t>(d));
    for (std::int64_t i = 0; i < view.nrow; ++i) {
        const float* src = view.row(i);
        for (std::int64_t j = 0; j < d; ++j) row[j] = static_cast<double>(src[j]);
        flags[i] = normalize_row(row.data(), d, center) ? 1 : 0;
        float* dst = normalized.data() + i * d;
        for (std::int64_t j = 0; j < d; ++j) dst[j] = static_cast<float>(row[j]);
    }
    // The source rows may lie in owned itself, so the swap waits until every row is written, and
    // data must then be pointed at the new buffer.
    view.owned.swap(normalized);
    view.data = view.owned.data();
    view.input_owns_data = true;
    view.input_layout += "_normalized_copy";
    view.zero_rows = flags;
    return flags;
}

void faiss_finite_float_copy(const double* x, std::int64_t nrow, std::int64_t ncol,
                             std::vector<float>& out, int n_threads) {
    if (!copy_column_major_to_row_major_float(x, out, nrow, ncol, true,
                                              faiss_thread_request(n_threads))) {
        throw std::invalid_argument("FAISS backend requires finite numeric input");
    }
}

}  // namespace vondrel
