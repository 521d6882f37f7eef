// Reading the settings lists of the file-backed callables: a non-list goes
// through R's as.list, elements are fetched by name (a missing name is the
// list access's own error), and NA is told apart from a value so that a
// logical control or a path never takes NA as TRUE or as the file "NA".
#pragma once

#include <Rcpp.h>

#include <cmath>
#include <string>

namespace vondrel {

inline Rcpp::List settings_as_list(SEXP settings) {
    if (TYPEOF(settings) == VECSXP) return Rcpp::List(settings);
    static Rcpp::Function as_list("as.list", R_BaseEnv);
    return Rcpp::List(as_list(settings));
}

// True for a length-one logical, integer or double NA (NaN included).
inline bool scalar_is_na(SEXP x) {
    if (Rf_xlength(x) != 1) return false;
    switch (TYPEOF(x)) {
        case LGLSXP: return LOGICAL(x)[0] == NA_LOGICAL;
        case INTSXP: return INTEGER(x)[0] == NA_INTEGER;
        case REALSXP: return std::isnan(REAL(x)[0]);
        case STRSXP: return STRING_ELT(x, 0) == NA_STRING;
        default: return false;
    }
}

// A logical control: Rcpp's scalar conversion (its errors for other lengths
// and types); `na` reports an NA, which callers refuse.
struct Flag {
    bool value = false;
    bool na = false;
};
inline Flag read_flag(SEXP x) {
    Flag f;
    f.value = Rcpp::as<bool>(x);
    f.na = scalar_is_na(x);
    return f;
}

// A path: one string; `na` marks NA, which names no file.
struct PathSetting {
    std::string text;
    bool na = false;
    bool usable() const { return !na && !text.empty(); }
};
inline PathSetting read_path_setting(SEXP x) {
    PathSetting p;
    p.text = Rcpp::as<std::string>(x);
    p.na = scalar_is_na(x);
    return p;
}

}  // namespace vondrel
