/*
 * Estimates the memory and shape limits of a file-backed Metal IVF run without starting one. The
 * descriptor is parsed and its file checked first, so a bad one throws instead of getting a plan.
 * Whatever the estimates say, fits and metal_fits are false.
 */
#include "filebacked/metal_file_ivf_plan.h"

#include <cmath>
#include <stdexcept>

#include "filebacked/matrix_source.h"
#include "interface/named_list.h"

namespace vondrel {

SEXP metal_file_ivf_plan(SEXP spec, SEXP k_arg, SEXP budget_arg) {
    const MatrixSource source = parse_file_source(spec, "spec");
    const int k = Rcpp::as<int>(k_arg);
    const double budget = Rcpp::as<double>(budget_arg);
    const double n = static_cast<double>(source.nrow), d = static_cast<double>(source.ncol);
    const double kd = static_cast<double>(k);
    // Sub-vector width: the largest power of two not above d, at most 128.
    const double m = std::min(std::pow(2.0, std::floor(std::log2(d))), 128.0);
    // With d = 100 the width m is 64, and d = 300 is cut from 256 to 128. For n = 1000, d = 100
    // and k = 10 this gives 80,000 + 400,000 + 256,000 + 134,217,728 = 134,953,728 bytes.
    const double device = 8.0 * n * kd + 4.0 * n * d + 4.0 * n * m + 134217728.0;
    const double ram = 20.0 * n * kd + 8.0 * n * d + 4.0 * n * m + 268435456.0;
    const bool shape_supported = source.nrow <= 2147483647ULL && source.ncol <= 1024 && k >= 1 && k <= 128 &&
                                 static_cast<std::uint64_t>(k) < source.nrow;
    // An NA or infinite budget counts as not fitting.
    const bool ram_fits = std::isfinite(budget) && budget >= ram;
    return NamedList()
        .add_bool("fits", false)
        .add_bool("shape_supported", shape_supported)
        .add_bool("ram_fits", ram_fits)
        .add_bool("metal_fits", false)
        .add_double("peak_ram_bytes_estimate", ram)
        .add_double("peak_device_bytes_estimate", device)
        .add_double("memory_budget_bytes", budget)
        .build();
}

void metal_file_ivf_unavailable() {
    throw std::runtime_error("File-backed Metal IVF is unavailable on this platform");
}

}  // namespace vondrel
