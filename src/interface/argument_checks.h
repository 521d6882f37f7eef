// Small helpers shared by the matrix readers: the message filler for the
// caller's argument name and the reading of one "dim" element.
#pragma once

#include <Rcpp.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace vondrel {

// Throws the pattern with its "%s" replaced by the argument's name.
[[noreturn]] inline void fail_for_argument(const std::string& name, const char* pattern) {
    std::string text(pattern);
    const std::size_t at = text.find("%s");
    if (at != std::string::npos) text.replace(at, 2, name);
    throw std::invalid_argument(text);
}

// Element i of a "dim" attribute as an int; NA when it is not one.
inline int dim_element(SEXP d, R_xlen_t i) {
    switch (TYPEOF(d)) {
        case INTSXP: return INTEGER(d)[i];
        case LGLSXP: return LOGICAL(d)[i];
        case REALSXP: {
            const double v = REAL(d)[i];
            if (std::isnan(v) || v >= 2147483648.0 || v <= -2147483649.0) return NA_INTEGER;
            return static_cast<int>(v);
        }
        default: return NA_INTEGER;
    }
}

}  // namespace vondrel
