// Test-time probe of the calibration tables: compiled by the test helpers
// against the package sources (header-only tables and lookup), it hands every
// table to R as a data frame and runs the first-match lookup on request.
#include <R.h>
#include <Rinternals.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tuning/calibration/calibration_tables.h"
#include "tuning/tuner_common.h"
#include "tuning/tuning_vocabulary.h"

using namespace vondrel::tuning;

namespace {

// The length is passed explicitly because a string_view need not end in a null byte. The result is
// unprotected, so callers store it at once.
SEXP mk_string(std::string_view s) {
    return Rf_mkCharLen(s.data(), static_cast<int>(s.size()));
}

// Builds one column per key, parameter field and basis, in that order. The result comes back
// unprotected, so the caller must store it before allocating again.
template <class P>
SEXP export_table(int number, const CalibrationTable<P>& table) {
    const R_xlen_t n = static_cast<R_xlen_t>(table.size);
    std::vector<std::string> names = {"device", "shape_group", "k_bucket", "target_recall_code"};
    std::vector<bool> text = {true, true, false, false};
    // A default-constructed parameter set supplies the field names and types, so the columns are
    // right even for a table with no rows.
    P probe{};
    probe.visit([&](const char* name, auto value) {
        names.push_back(name);
        text.push_back(std::is_same_v<decltype(value), std::string_view>);
    });
    names.push_back("benchmark_basis");
    text.push_back(true);
    const int ncol = static_cast<int>(names.size());
    SEXP df = PROTECT(Rf_allocVector(VECSXP, ncol));
    // Attaching each column to the protected list as soon as it is allocated keeps it alive
    // without its own PROTECT.
    for (int j = 0; j < ncol; ++j)
        SET_VECTOR_ELT(df, j, Rf_allocVector(text[j] ? STRSXP : REALSXP, n));
    for (R_xlen_t i = 0; i < n; ++i) {
        const CalibrationRow<P>& row = table.rows[i];
        SET_STRING_ELT(VECTOR_ELT(df, 0), i, mk_string(row.device));
        SET_STRING_ELT(VECTOR_ELT(df, 1), i, mk_string(row.shape_group));
        REAL(VECTOR_ELT(df, 2))[i] = row.k_bucket;
        REAL(VECTOR_ELT(df, 3))[i] = row.target_recall_code;
        // Parameters start after the four key columns. With two fields they fill columns 4 and 5,
        // ncol is 7 and the basis lands in column 6.
        int j = 4;
        // This visit must yield the fields in the same order as the probe visit above, since only
        // the counter j ties a value to its column.
        row.params.visit([&](const char*, auto value) {
            // The branch is chosen at compile time because a string_view cannot be cast to double,
            // so the other branch must not be instantiated for it.
            if constexpr (std::is_same_v<decltype(value), std::string_view>) {
                SET_STRING_ELT(VECTOR_ELT(df, j), i, mk_string(value));
            } else {
                REAL(VECTOR_ELT(df, j))[i] = static_cast<double>(value);
            }
            ++j;
        });
        SET_STRING_ELT(VECTOR_ELT(df, ncol - 1), i, mk_string(row.benchmark_basis));
    }
    SEXP nm = PROTECT(Rf_allocVector(STRSXP, ncol));
    for (int j = 0; j < ncol; ++j) SET_STRING_ELT(nm, j, Rf_mkChar(names[j].c_str()));
    // Only names and three facts about the table are attached, with no class or row names, so R
    // receives a named list of equal-length columns.
    Rf_setAttrib(df, R_NamesSymbol, nm);
    Rf_setAttrib(df, Rf_install("table_number"), Rf_ScalarInteger(number));
    Rf_setAttrib(df, Rf_install("table_name"), Rf_ScalarString(mk_string(table.name)));
    Rf_setAttrib(df, Rf_install("device_keyed"), Rf_ScalarLogical(table.device_keyed));
    UNPROTECT(2);
    return df;
}

}  // namespace

extern "C" {

SEXP probe_calibration_tables(void) {
    SEXP out = PROTECT(Rf_allocVector(VECSXP, kCalibrationTableCount));
    for_each_calibration_table([&](int number, const auto& table) {
        // Table numbers count from 1, so table 1 goes to slot 0 and R finds each table at its own
        // number.
        SET_VECTOR_ELT(out, number - 1, export_table(number, table));
    });
    UNPROTECT(1);
    return out;
}

// The input must be an integer vector, since INTEGER does not convert doubles.
SEXP probe_k_bucket(SEXP k) {
    const int n = Rf_length(k);
    SEXP out = PROTECT(Rf_allocVector(INTSXP, n));
    for (int i = 0; i < n; ++i) INTEGER(out)[i] = k_bucket_for(INTEGER(k)[i]);
    UNPROTECT(1);
    return out;
}

// Bucket, code and label of each target.
SEXP probe_recall(SEXP target) {
    const int n = Rf_length(target);
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
    // SET_VECTOR_ELT returns the stored vector, so the three pointers stay valid through the
    // protected list.
    SEXP bucket = SET_VECTOR_ELT(out, 0, Rf_allocVector(REALSXP, n));
    SEXP code = SET_VECTOR_ELT(out, 1, Rf_allocVector(INTSXP, n));
    SEXP label = SET_VECTOR_ELT(out, 2, Rf_allocVector(STRSXP, n));
    for (int i = 0; i < n; ++i) {
        REAL(bucket)[i] = target_recall_bucket(REAL(target)[i]);
        // The code is derived from the bucket just stored, not from the raw target, and the label
        // in turn from the code.
        INTEGER(code)[i] = target_recall_code_for(REAL(bucket)[i]);
        SET_STRING_ELT(label, i, mk_string(recall_label_for(INTEGER(code)[i])));
    }
    UNPROTECT(1);
    return out;
}

// Pairs n and p by position without recycling, so p must be at least as long as n.
SEXP probe_shape_group(SEXP n, SEXP p) {
    const int len = Rf_length(n);
    SEXP out = PROTECT(Rf_allocVector(STRSXP, len));
    for (int i = 0; i < len; ++i)
        SET_STRING_ELT(out, i, mk_string(tuning_shape_group_for(INTEGER(n)[i], INTEGER(p)[i])));
    UNPROTECT(1);
    return out;
}

SEXP probe_rule_id(SEXP device, SEXP family, SEXP metric, SEXP group, SEXP k_bucket, SEXP code) {
    const std::string id = calibration_rule_id(CHAR(STRING_ELT(device, 0)), CHAR(STRING_ELT(family, 0)),
                                               CHAR(STRING_ELT(metric, 0)), CHAR(STRING_ELT(group, 0)),
                                               Rf_asInteger(k_bucket), Rf_asInteger(code));
    return Rf_ScalarString(Rf_mkChar(id.c_str()));
}

// Target met and benchmark fields after recording a hit with this basis.
SEXP probe_record_hit(SEXP basis) {
    BenchmarkOutcome outcome;
    // Captures whether a fresh outcome already differs from its defaults; the result is TRUE only
    // if it did not and both flags are set afterwards.
    const bool before = outcome.target_met || outcome.hit || !outcome.basis.empty() ||
                        outcome.source != "heuristic_fallback";
    outcome.record_hit(CHAR(STRING_ELT(basis, 0)), "source_id", "rule_id");
    return Rf_ScalarLogical(!before && outcome.hit && outcome.target_met);
}

// Saturating count arithmetic on 64-bit products (given as doubles).
SEXP probe_saturate(SEXP values) {
    const int n = Rf_length(values);
    SEXP out = PROTECT(Rf_allocVector(INTSXP, n));
    // Doubles carry whole numbers exactly up to 2^53, so a product such as 3000000000, too large
    // for an R integer, can still be passed in.
    for (int i = 0; i < n; ++i)
        INTEGER(out)[i] = saturate_int32(static_cast<int64_t>(REAL(values)[i]));
    UNPROTECT(1);
    return out;
}

// 1-based position of the first matching row of table `number`, NA on a miss.
SEXP probe_find_row(SEXP number, SEXP device, SEXP group, SEXP k_bucket, SEXP code) {
    const int want = Rf_asInteger(number);
    const std::string dev = CHAR(STRING_ELT(device, 0));
    const std::string grp = CHAR(STRING_ELT(group, 0));
    const int kb = Rf_asInteger(k_bucket);
    const int rc = Rf_asInteger(code);
    // Stays NA when no table has the wanted number as well as when the lookup finds no row.
    int found = NA_INTEGER;
    // The lambda is generic because the row type differs between tables; unwanted tables return at
    // once.
    for_each_calibration_table([&](int n, const auto& table) {
        if (n != want) return;
        const auto* row = find_calibration_row(table, dev, grp, kb, rc);
        // The lookup returns a pointer into table.rows, so the difference is the 0-based index:
        // the third row gives 2 + 1 = 3.
        if (row) found = static_cast<int>(row - table.rows) + 1;
    });
    return Rf_ScalarInteger(found);
}

}
