// The call envelope shared by every .Call routine and native callable: argument
// conversion, result wrapping and the translation of every failure into an R
// condition. Wrappers are generated from inst/routines.tsv.
#pragma once

#include <Rcpp.h>

#include <string>

namespace vondrel {
namespace detail {

template <typename T>
using sexp_for = SEXP;

inline SEXP wrap_result(SEXP value) { return value; }
inline SEXP wrap_result(const std::string& text) {
    return Rf_ScalarString(Rf_mkChar(text.c_str()));
}
inline SEXP wrap_result(bool flag) { return Rf_ScalarLogical(flag ? TRUE : FALSE); }
inline SEXP wrap_result(double value) { return Rf_ScalarReal(value); }

template <auto Fn>
struct Routine;

template <typename R, typename... A, R (*Fn)(A...)>
struct Routine<Fn> {
    // .Call routine: random-number scope, one conversion per argument, one call.
    static SEXP call(sexp_for<A>... args) {
        BEGIN_RCPP
        Rcpp::RObject rcpp_result_gen;
        Rcpp::RNGScope rcpp_rngScope_gen;
        rcpp_result_gen = wrap_result(
            Fn(typename Rcpp::traits::input_parameter<A>::type(args)...));
        return rcpp_result_gen;
        END_RCPP
    }
    // Native callable: converts its own arguments inside the same envelope.
    static SEXP native(sexp_for<A>... args) {
        BEGIN_RCPP
        Rcpp::RObject rcpp_result_gen;
        rcpp_result_gen = Fn(args...);
        return rcpp_result_gen;
        END_RCPP
    }
};

}  // namespace detail

template <auto Fn, typename... S>
inline SEXP call_routine(S... args) {
    return detail::Routine<Fn>::call(args...);
}

template <auto Fn, typename... S>
inline SEXP call_native(S... args) {
    return detail::Routine<Fn>::native(args...);
}

}  // namespace vondrel
