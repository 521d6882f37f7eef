// Test-time probe of the calibration tables: compiled by the test helpers
// against the package sources (header-only tables and lookup), it hands every
// table to R as a data frame and runs the first-match lookup on request.
#include <R.h>
#include <Rinternals.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tuning/calibration_tables.h"

using namespace vondrel::tuning;

namespace {

SEXP mk_string(std::string_view s) {
    return Rf_mkCharLen(s.data(), static_cast<int>(s.size()));
}

template <class P>
SEXP export_table(int number, const CalibrationTable<P>& table) {
    const R_xlen_t n = static_cast<R_xlen_t>(table.size);
    std::vector<std::string> names = {"device", "shape_group", "k_bucket", "target_recall_code"};
    std::vector<bool> text = {true, true, false, false};
    P probe{};
    probe.visit([&](const char* name, auto value) {
        names.push_back(name);
        text.push_back(std::is_same_v<decltype(value), std::string_view>);
    });
    names.push_back("benchmark_basis");
    text.push_back(true);
    const int ncol = static_cast<int>(names.size());
    SEXP df = PROTECT(Rf_allocVector(VECSXP, ncol));
    for (int j = 0; j < ncol; ++j)
        SET_VECTOR_ELT(df, j, Rf_allocVector(text[j] ? STRSXP : REALSXP, n));
    for (R_xlen_t i = 0; i < n; ++i) {
        const CalibrationRow<P>& row = table.rows[i];
        SET_STRING_ELT(VECTOR_ELT(df, 0), i, mk_string(row.device));
        SET_STRING_ELT(VECTOR_ELT(df, 1), i, mk_string(row.shape_group));
        REAL(VECTOR_ELT(df, 2))[i] = row.k_bucket;
        REAL(VECTOR_ELT(df, 3))[i] = row.target_recall_code;
        int j = 4;
        row.params.visit([&](const char*, auto value) {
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
        SET_VECTOR_ELT(out, number - 1, export_table(number, table));
    });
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
    int found = NA_INTEGER;
    for_each_calibration_table([&](int n, const auto& table) {
        if (n != want) return;
        const auto* row = find_calibration_row(table, dev, grp, kb, rc);
        if (row) found = static_cast<int>(row - table.rows) + 1;
    });
    return Rf_ScalarInteger(found);
}

}
