/*
 * Allocates the integer matrix that holds float bits and wraps such a payload as an S4 object with
 * its describing attributes. The floats must be stored in row order by the caller, since nothing
 * here rearranges them.
 */
#include "interface/float32_object.h"

namespace vondrel {

Rcpp::IntegerMatrix new_float32_payload(int nrow, int ncol) {
    return Rcpp::IntegerMatrix(nrow, ncol);
}

Rcpp::RObject make_row_major_float32_object(Rcpp::IntegerMatrix payload, const std::string& metric_transform,
                                   const std::string& fingerprint) {
    // Loads the float package's namespace if needed (errors arrive as exceptions).
    Rcpp::Environment::namespace_env("float");
    // unwindProtect turns an R error into a C++ exception, so destructors still run. klass is
    // protected because creating the object allocates.
    Rcpp::RObject object(Rcpp::unwindProtect([]() {
        SEXP klass = PROTECT(R_do_MAKE_CLASS("float32"));
        SEXP made = R_do_new_object(klass);
        UNPROTECT(1);
        return made;
    }));
    R_do_slot_assign(object, Rf_install("Data"), payload);
    Rf_setAttrib(object, Rf_install("Vondrel_row_major_float32"), Rf_ScalarLogical(TRUE));
    Rf_setAttrib(object, Rf_install("Vondrel_metric_transform"), Rf_mkString(metric_transform.c_str()));
    if (!fingerprint.empty()) {
        Rf_setAttrib(object, Rf_install("Vondrel_fingerprint"), Rf_mkString(fingerprint.c_str()));
    }
    return object;
}

}  // namespace vondrel
