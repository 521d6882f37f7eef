// Test-time bridge: the clamp rules of the FAISS ANN indexes, called directly
// (no FAISS index is built). Compiled against the package sources and linked
// against Vondrel.so by build_bridge(); nothing here is part of the package.
#include <R.h>
#include <Rinternals.h>

#include <string>
#include <vector>

#include "faiss/faiss_ann_clamps.h"
#include "faiss/faiss_compat.h"

namespace {

// Reads element i (counted from 0) of an R list in place with INTEGER(), which does not coerce:
// each element has to be an integer vector of length one or more, so 5L works and a plain 5,
// stored as a double, does not. An integer NA arrives as the smallest int.
int arg(SEXP args, int i) { return INTEGER(VECTOR_ELT(args, i))[0]; }

// Builds a named integer vector whose order follows `values`. The result is unprotected on return,
// so a caller should hand it straight back to R or protect it before allocating again.
SEXP named_ints(const std::vector<std::pair<std::string, int>>& values) {
    SEXP out = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(values.size())));
    // Both vectors stay protected through the loop because each Rf_mkChar may allocate and so
    // trigger a garbage collection.
    SEXP names = PROTECT(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i) {
        INTEGER(out)[i] = values[i].second;
        SET_STRING_ELT(names, static_cast<R_xlen_t>(i), Rf_mkChar(values[i].first.c_str()));
    }
    Rf_setAttrib(out, R_NamesSymbol, names);
    UNPROTECT(2);
    return out;
}

}  // namespace

extern "C" {

// route: "ivf", "ivfpq", "fastscan", "refine_k_factor", "hnsw", "nsg",
// "nndescent"; args: a list
// of single integers in the order of the clamp function. Logical outcomes
// come back as 0/1.
SEXP bridge_ann_clamp(SEXP route_, SEXP args) {
    // Selects the branch by exact text; each branch returns, so their order does not matter.
    // `args` must hold at least as many elements as its route reads: 3 for "ivf" and
    // "refine_k_factor", 6 for "ivfpq", 7 for "fastscan", 5 for the others.
    const std::string route = CHAR(STRING_ELT(route_, 0));
    if (route == "ivf") {
        const auto p = vondrel::clamp_ivf_lists(arg(args, 0), arg(args, 1), arg(args, 2));
        return named_ints({{"nlist", p.nlist}, {"nprobe", p.nprobe}});
    }
    if (route == "ivfpq") {
        // The last argument is the library's own constant, not a value from R; it is returned as
        // "max_nbits" too, so a test can compare against the limit in force.
        const auto p = vondrel::clamp_ivfpq(arg(args, 0), arg(args, 1), arg(args, 2), arg(args, 3),
                                            arg(args, 4), arg(args, 5),
                                            vondrel::faiss_compat::kIvfpqMaxNbits);
        return named_ints({{"nlist", p.lists.nlist}, {"nprobe", p.lists.nprobe}, {"pq_m", p.pq_m},
                           {"pq_nbits", p.pq_nbits}, {"adjusted", p.pq_adjusted},
                           {"max_nbits", vondrel::faiss_compat::kIvfpqMaxNbits}});
    }
    if (route == "fastscan") {
        const auto p = vondrel::clamp_ivfpq_fastscan(arg(args, 0), arg(args, 1), arg(args, 2),
                                                     arg(args, 3), arg(args, 4), arg(args, 5),
                                                     arg(args, 6));
        // The flags `refine` and `pq_adjusted` become ints here, since the result is one integer
        // vector.
        return named_ints({{"nlist", p.lists.nlist}, {"nprobe", p.lists.nprobe}, {"pq_m", p.pq_m},
                           {"pq_nbits", p.pq_nbits}, {"bbs", p.bbs}, {"refine_factor", p.refine_factor},
                           {"refine", p.refine}, {"adjusted", p.pq_adjusted}});
    }
    if (route == "refine_k_factor") {
        return named_ints({{"k_factor", vondrel::fastscan_refine_k_factor(arg(args, 0), arg(args, 1), arg(args, 2))}});
    }
    if (route == "hnsw") {
        const auto p = vondrel::clamp_hnsw(arg(args, 0), arg(args, 1), arg(args, 2), arg(args, 3),
                                           arg(args, 4));
        return named_ints({{"m", p.m}, {"ef_construction", p.ef_construction},
                           {"ef_search", p.ef_search}, {"adjusted", p.adjusted}});
    }
    if (route == "nsg") {
        const auto p = vondrel::clamp_nsg(arg(args, 0), arg(args, 1), arg(args, 2), arg(args, 3),
                                          arg(args, 4));
        return named_ints({{"r", p.r}, {"search_l", p.search_l}, {"build_type", p.build_type},
                           {"gk", p.gk}, {"adjusted", p.adjusted}});
    }
    if (route == "nndescent") {
        const auto p = vondrel::clamp_nndescent(arg(args, 0), arg(args, 1), arg(args, 2), arg(args, 3),
                                                arg(args, 4));
        return named_ints({{"graph_k", p.graph_k}, {"n_iter", p.n_iter}, {"search_l", p.search_l},
                           {"adjusted", p.adjusted}});
    }
    // Rf_error jumps back to R and does not return; the line after it only completes the
    // function's signature.
    Rf_error("unknown clamp route");
    return R_NilValue;
}

}  // extern "C"
