/*
 * Adds named fields to an R result list and hands back the list that now holds them. Both result
 * functions chain set_list_element, feeding each returned list into the next call, because a call
 * may return a different object from the one it was given. A caller that keeps using the old
 * pointer can therefore lose fields. RObject holders keep the current list protected between
 * steps, since nearly every step allocates.
 */
#include "gpu/gpu_result_fields.h"

#include <stdexcept>

#include "gpu/metal_result_tags.h"
#include "gpu/tuned_gpu_route.h"

namespace vondrel {
namespace gpu {

namespace {
SEXP scalar_string(const std::string& s) { return Rf_ScalarString(Rf_mkCharCE(s.c_str(), CE_UTF8)); }
}  // namespace

SEXP set_list_element(SEXP list, const std::string& name, SEXP value) {
    if (TYPEOF(list) != VECSXP) throw std::invalid_argument("GPU route result is not a list");
    // The value often arrives freshly allocated and unprotected, and the duplicate or the longer
    // list below could trigger a collection before it is stored.
    Rcpp::RObject keep_value(value);
    Rcpp::RObject target(list);
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    const R_xlen_t n = Rf_xlength(list);
    if (TYPEOF(names) == STRSXP) {
        for (R_xlen_t i = 0; i < n; ++i) {
            // The first match wins: with duplicate names only the earliest element is replaced.
            if (name == CHAR(STRING_ELT(names, i))) {
                // Never write into a list that R code still refers to.
                if (MAYBE_REFERENCED(list)) target = Rf_shallow_duplicate(list);
                SET_VECTOR_ELT(target, i, value);
                return target;
            }
        }
    }
    Rcpp::List out(n + 1);
    Rcpp::CharacterVector out_names(n + 1);
    for (R_xlen_t i = 0; i < n; ++i) {
        SET_VECTOR_ELT(out, i, VECTOR_ELT(list, i));
        // A list without names gets blank ones, so two unnamed elements plus "exact" end up with
        // the names "", "" and "exact".
        SET_STRING_ELT(out_names, i, TYPEOF(names) == STRSXP ? STRING_ELT(names, i) : R_BlankString);
    }
    SET_VECTOR_ELT(out, n, value);
    SET_STRING_ELT(out_names, n, Rf_mkCharCE(name.c_str(), CE_UTF8));
    Rf_setAttrib(out, R_NamesSymbol, out_names);
    return out;
}

// The method is read before a field is written, so a result without a usable one fails with the
// list unchanged.
SEXP tag_metal_knn_result(SEXP result) {
    Rcpp::List list(result);
    const std::string method = Rcpp::as<std::string>(list["method"]);
    const MetalTags tags = metal_tags_for_method(method);
    Rcpp::RObject out(result);
    out = set_list_element(out, "backend_used", scalar_string(tags.backend_used));
    out = set_list_element(out, "accelerator", scalar_string(kMetalAccelerator));
    out = set_list_element(out, "gpu_count", Rf_ScalarInteger(kMetalGpuCount));
    out = set_list_element(out, "index_base", Rf_ScalarInteger(kMetalIndexBase));
    out = set_list_element(out, "result_residency", scalar_string(kMetalResultResidency));
    out = set_list_element(out, "exact", Rf_ScalarLogical(tags.exact ? TRUE : FALSE));
    // Set only for exact methods; for the others an existing target_met is left as it is.
    if (tags.exact) out = set_list_element(out, "target_met", Rf_ScalarLogical(TRUE));
    return out;
}

SEXP decorate_tuned_gpu_result(SEXP result, double target_recall) {
    Rcpp::RObject out(result);
    out = set_list_element(out, "target_recall", Rf_ScalarReal(target_recall));
    out = set_list_element(out, "tuning", scalar_string("auto"));
    out = set_list_element(out, "tuning_note", scalar_string(kTunedGpuTuningNote));
    // Attributes are set in place, so a list that is still referenced is copied first to keep the
    // class off the other holder's object.
    if (MAYBE_REFERENCED(out)) out = Rf_shallow_duplicate(out);
    Rf_setAttrib(out, R_ClassSymbol, Rcpp::CharacterVector::create("Vondrel_gpu_knn", "list"));
    Rf_setAttrib(out, Rf_install("target_recall"), Rf_ScalarReal(target_recall));
    return out;
}

}  // namespace gpu
}  // namespace vondrel
