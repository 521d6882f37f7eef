// .Call glue of the metric transforms, the fingerprint and the distance
// conversions: read the arguments, run the arithmetic, wrap the results.
#include <Rcpp.h>

#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>

#include "interface/fingerprint.h"
#include "interface/float32_object.h"
#include "interface/matrix_input.h"
#include "interface/metric_transforms.h"
#include "interface/named_list.h"

namespace {

// Hands over the payload as it lies in memory, neither copied nor reordered, with the shape and
// value type from which its length follows. The row-major flag is not part of the call.
std::string fingerprint_of(const vondrel::MatrixInputView& v) {
    const void* payload = v.is_float32 ? static_cast<const void*>(v.float_values)
                                       : static_cast<const void*>(v.double_values);
    return vondrel::fingerprint_to_hex(
        vondrel::matrix_fingerprint_bytes(v.nrow, v.ncol, v.is_float32, payload));
}

// Guards the raw-pointer loops behind both KNN conversions: they walk the distances with the shape
// of indices and read points_zero once per row, so a smaller array would be read past its end.
// data_zero needs no test here because its own length travels along as the bound for row numbers.
void check_knn_pair(const Rcpp::IntegerMatrix& indices, const Rcpp::NumericMatrix& distances,
                    const Rcpp::LogicalVector& points_zero) {
    if (indices.nrow() != distances.nrow() || indices.ncol() != distances.ncol()) {
        throw std::invalid_argument("KNN indices and distances must have the same dimensions");
    }
    if (points_zero.size() != indices.nrow()) {
        throw std::invalid_argument("points_zero must have one value per query row");
    }
}

}  // namespace

std::string matrix_fingerprint_cpp(SEXP x) {
    return fingerprint_of(vondrel::make_matrix_input_view(x, "x"));
}

SEXP row_normalize_cpp(SEXP x, bool center) {
    const vondrel::MatrixInputView view = vondrel::make_matrix_input_view(x, "x");
    Rcpp::NumericMatrix out(view.nrow, view.ncol);
    vondrel::normalize_rows_to_double(view, center, out.begin());
    return out;
}

SEXP normalized_float32_transform_cpp(SEXP x, std::string metric) {
    // The transform takes only a centering flag, true for correlation and false otherwise, so any
    // other name would silently be treated as cosine without this test.
    if (metric != "cosine" && metric != "correlation") {
        throw std::invalid_argument("normalized_float32_transform_cpp requires cosine or correlation");
    }
    const vondrel::MatrixInputView view = vondrel::make_matrix_input_view(x, "x");
    // Taken from the input before normalising, so it identifies the source matrix and not the
    // normalised values; it goes into both the object and the list.
    const std::string fingerprint = fingerprint_of(view);
    // An integer matrix serves as storage for float bits, which are written row by row although R
    // itself regards the matrix as column-major.
    Rcpp::IntegerMatrix payload = vondrel::new_float32_payload(view.nrow, view.ncol);
    std::vector<bool> zero;
    vondrel::normalize_rows_to_float(view, metric == "correlation", vondrel::float_storage(payload), zero);
    Rcpp::LogicalVector zero_flags(zero.begin(), zero.end());
    vondrel::NamedList out;
    out.add("data", vondrel::make_row_major_float32_object(payload, metric, fingerprint));
    out.add("zero", zero_flags);
    out.add_string("fingerprint", fingerprint);
    out.add_bool("row_major", true);
    out.add_string("storage", "float32");
    return out.build();
}

// Turns a largest-inner-product search into a nearest-neighbour one. Each data row x gets an extra
// column that lifts its squared norm to radius2, the largest squared norm in data, and each query
// q gets 0 there, so d^2 = radius2 + |q|^2 - 2 q.x and the nearest row has the largest product.
// With data rows (3,4) and (0,1), radius2 is 25 and the extras are 0 and sqrt(24); query (1,0) is
// at d^2 = 20 from the first row and 26 from the second, for products 3 and 0.
SEXP mips_l2_float32_transform_cpp(SEXP data, SEXP points, bool self_query) {
    const vondrel::MatrixInputView dv = vondrel::make_matrix_input_view(data, "data");
    const vondrel::MatrixInputView pv = vondrel::make_matrix_input_view(points, "points");
    if (dv.ncol != pv.ncol) {
        throw std::invalid_argument("data and points must have the same number of columns");
    }
    // The augmented width ncol + 1 is computed as an int below and would overflow.
    if (dv.ncol == INT_MAX) throw std::length_error("matrix dimensions exceed R vector limits");
    const std::vector<double> data_norm2 = vondrel::mips_row_norms(dv);
    double radius2 = 0.0;
    for (double v : data_norm2) radius2 = std::fmax(radius2, v);
    // Compares the R objects themselves, not their contents: an equal copy fails the test and
    // merely costs a second pass that yields the same norms. A reused set has already had its
    // values checked.
    const bool reuse = self_query && points == data && pv.nrow == dv.nrow;
    const std::vector<double> points_norm2 = reuse ? data_norm2 : vondrel::mips_row_norms(pv);
    if (!std::isfinite(radius2)) {
        throw std::invalid_argument("maximum-inner-product transforms require finite values");
    }
    Rcpp::IntegerMatrix data_payload = vondrel::new_float32_payload(dv.nrow, dv.ncol + 1);
    vondrel::write_mips_augmented_rows(dv, &data_norm2, radius2, vondrel::float_storage(data_payload));
    Rcpp::IntegerMatrix points_payload = vondrel::new_float32_payload(pv.nrow, pv.ncol + 1);
    vondrel::write_mips_augmented_rows(pv, nullptr, radius2, vondrel::float_storage(points_payload));
    vondrel::NamedList out;
    out.add("data", vondrel::make_row_major_float32_object(data_payload, "inner_product"));
    out.add("points", vondrel::make_row_major_float32_object(points_payload, "inner_product"));
    // radius2 and points_norm2 must be kept by the caller, since the conversion back from
    // distances needs both.
    out.add_double("radius2", radius2);
    out.add("points_norm2", Rcpp::NumericVector(points_norm2.begin(), points_norm2.end()));
    out.add_bool("row_major", true);
    out.add_string("storage", "float32");
    return out.build();
}

SEXP mips_l2_to_shifted_inner_product_distance_cpp(Rcpp::NumericMatrix distances,
                                                   Rcpp::NumericVector points_norm2, double radius2) {
    // The row number is taken modulo this length, so an empty vector would mean a division by
    // zero.
    if (points_norm2.size() == 0) throw std::invalid_argument("points_norm2 must contain at least one value");
    Rcpp::NumericMatrix out(distances.nrow(), distances.ncol());
    vondrel::shifted_inner_product_distances(distances.begin(), out.begin(), distances.nrow(),
                                             distances.ncol(), points_norm2.begin(),
                                             points_norm2.size(), radius2);
    return out;
}

SEXP normalized_euclidean_to_similarity_distance_cpp(Rcpp::IntegerMatrix indices,
                                                     Rcpp::NumericMatrix distances,
                                                     Rcpp::LogicalVector data_zero,
                                                     Rcpp::LogicalVector points_zero) {
    // Must come before the raw pointers are passed on, as the loop behind them has no lengths for
    // distances or points_zero.
    check_knn_pair(indices, distances, points_zero);
    Rcpp::NumericMatrix out(distances.nrow(), distances.ncol());
    vondrel::similarity_from_unit_euclidean(indices.begin(), distances.begin(), out.begin(),
                                            indices.nrow(), indices.ncol(), data_zero.begin(),
                                            data_zero.size(), points_zero.begin());
    return out;
}

SEXP restore_zero_normalized_ip_distances_cpp(Rcpp::IntegerMatrix indices, Rcpp::NumericMatrix distances,
                                              Rcpp::LogicalVector data_zero,
                                              Rcpp::LogicalVector points_zero, bool self_query,
                                              bool exclude_self) {
    check_knn_pair(indices, distances, points_zero);
    // Rcpp vectors share memory with the R objects they wrap, and the refill writes in place;
    // without the clones the caller's own matrices would change.
    Rcpp::IntegerMatrix out_indices = Rcpp::clone(indices);
    Rcpp::NumericMatrix out_distances = Rcpp::clone(distances);
    // Query i is data row i only in a self query, so exclude_self alone must not drop a row: with
    // separate points, the same row number means an unrelated row.
    vondrel::restore_zero_query_rows(out_indices.begin(), out_distances.begin(), indices.nrow(),
                                     indices.ncol(), data_zero.begin(), data_zero.size(),
                                     points_zero.begin(), self_query && exclude_self);
    vondrel::NamedList out;
    out.add("indices", out_indices);
    out.add("distances", out_distances);
    return out.build();
}
