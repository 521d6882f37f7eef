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
}
