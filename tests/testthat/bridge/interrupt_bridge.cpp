// Calls a native callable with a user interrupt already pending, as if the
// user had pressed Ctrl-C just before the call.
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

extern "C" {
extern int R_interrupts_pending;

SEXP bridge_call_interrupted(SEXP name, SEXP a, SEXP b) {
    typedef SEXP (*Fn2)(SEXP, SEXP);
    Fn2 f = (Fn2)R_GetCCallable("Vondrel", CHAR(STRING_ELT(name, 0)));
    R_interrupts_pending = 1;
    return f(a, b);
}

// The same for three arguments. A call that returns never looked at the
// interrupt: it is taken back, and the result says it was still pending.
SEXP bridge_call_interrupted3(SEXP name, SEXP a, SEXP b, SEXP c) {
    typedef SEXP (*Fn3)(SEXP, SEXP, SEXP);
    Fn3 f = (Fn3)R_GetCCallable("Vondrel", CHAR(STRING_ELT(name, 0)));
    R_interrupts_pending = 1;
    SEXP value = PROTECT(f(a, b, c));
    const int pending = R_interrupts_pending;
    R_interrupts_pending = 0;
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(out, 0, value);
    SET_VECTOR_ELT(out, 1, Rf_ScalarLogical(pending != 0));
    UNPROTECT(2);
    return out;
}
}
