// Test-time bridge into the installed Vondrel library: fetches native
// callables with R_GetCCallable and reaches the console capture through the
// library's exported symbols. Compiled and linked against Vondrel.so by the
// test helpers; nothing here is part of the package.
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "interface/console_capture.h"

namespace {
std::vector<vondrel::ConsoleScope*> open_scopes;
FILE* stream_of(SEXP which) {
    const std::string s = CHAR(STRING_ELT(which, 0));
    return s == "stderr" ? vondrel_console_stderr() : vondrel_console_stdout();
}
}  // namespace

namespace vondrel {
namespace exact {
enum class KernelPath : int { scalar = 0, avx2 = 1, avx512 = 2 };
KernelPath best_kernel_path();
void force_kernel_path(int path);
}  // namespace exact
}  // namespace vondrel

extern "C" {

SEXP bridge_api_version(void) {
    typedef int (*fn_t)(void);
    fn_t fn = (fn_t)R_GetCCallable("Vondrel", "Vondrel_c_api_version");
    return Rf_ScalarInteger(fn());
}

// Calls a native callable that takes nothing and returns a plain int.
SEXP bridge_call_int(SEXP name) {
    typedef int (*fn_t)(void);
    fn_t fn = (fn_t)R_GetCCallable("Vondrel", CHAR(STRING_ELT(name, 0)));
    return Rf_ScalarInteger(fn());
}

SEXP bridge_fetch(SEXP name) {
    return Rf_ScalarLogical(R_GetCCallable("Vondrel", CHAR(STRING_ELT(name, 0))) != nullptr);
}

SEXP bridge_call(SEXP name, SEXP args) {
    DL_FUNC f = R_GetCCallable("Vondrel", CHAR(STRING_ELT(name, 0)));
    SEXP a[16];
    const int n = Rf_length(args);
    for (int i = 0; i < n && i < 16; ++i) a[i] = VECTOR_ELT(args, i);
    typedef SEXP S;
    switch (n) {
        case 0: return ((S(*)())f)();
        case 1: return ((S(*)(S))f)(a[0]);
        case 2: return ((S(*)(S, S))f)(a[0], a[1]);
        case 3: return ((S(*)(S, S, S))f)(a[0], a[1], a[2]);
        case 4: return ((S(*)(S, S, S, S))f)(a[0], a[1], a[2], a[3]);
        case 5: return ((S(*)(S, S, S, S, S))f)(a[0], a[1], a[2], a[3], a[4]);
        case 6: return ((S(*)(S, S, S, S, S, S))f)(a[0], a[1], a[2], a[3], a[4], a[5]);
        case 7: return ((S(*)(S, S, S, S, S, S, S))f)(a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
        case 8: return ((S(*)(S, S, S, S, S, S, S, S))f)(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
        case 9: return ((S(*)(S, S, S, S, S, S, S, S, S))f)(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]);
        case 10: return ((S(*)(S, S, S, S, S, S, S, S, S, S))f)(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9]);
        case 11: return ((S(*)(S, S, S, S, S, S, S, S, S, S, S))f)(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10]);
        case 14: return ((S(*)(S, S, S, S, S, S, S, S, S, S, S, S, S, S))f)(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12], a[13]);
        default: Rf_error("bridge_call: unsupported argument count %d", n);
    }
    return R_NilValue;
}

SEXP bridge_scope_open(void) {
    open_scopes.push_back(new vondrel::ConsoleScope());
    return Rf_ScalarInteger((int)open_scopes.size());
}

SEXP bridge_scope_close(void) {
    if (!open_scopes.empty()) {
        delete open_scopes.back();
        open_scopes.pop_back();
    }
    return Rf_ScalarInteger((int)open_scopes.size());
}

// Prints text through one of the capture functions; returns its result.
SEXP bridge_print(SEXP how, SEXP text, SEXP which) {
    const std::string h = CHAR(STRING_ELT(how, 0));
    const char* t = CHAR(STRING_ELT(text, 0));
    FILE* s = stream_of(which);
    int r = 0;
    if (h == "printf") r = vondrel_console_printf("%s", t);
    else if (h == "fprintf") r = vondrel_console_fprintf(s, "%s", t);
    else if (h == "puts") r = vondrel_console_puts(t);
    else if (h == "putchar") r = vondrel_console_putchar(t[0]);
    else if (h == "fputs") r = vondrel_console_fputs(t, s);
    else if (h == "fputc") r = vondrel_console_fputc(t[0], s);
    else if (h == "empty") r = vondrel_console_fprintf(s, "%s", "");
    else if (h == "format") r = vondrel_console_fprintf(s, t, 42, (long long)1 << 40, (size_t)7);
    else Rf_error("bridge_print: unknown function %s", h.c_str());
    return Rf_ScalarInteger(r);
}

// Prints n copies of 'x' in one call.
SEXP bridge_print_bytes(SEXP n, SEXP which) {
    std::string big((size_t)Rf_asReal(n), 'x');
    return Rf_ScalarInteger(vondrel_console_fprintf(stream_of(which), "%s", big.c_str()));
}

// Threads that never open a scope print numbered lines.
SEXP bridge_print_threads(SEXP threads, SEXP lines) {
    const int t = Rf_asInteger(threads), l = Rf_asInteger(lines);
    std::vector<std::thread> pool;
    for (int i = 0; i < t; ++i) {
        pool.emplace_back([i, l]() {
            for (int j = 0; j < l; ++j) vondrel_console_printf("thread %d line %d\n", i, j);
        });
    }
    for (auto& th : pool) th.join();
    return R_NilValue;
}

// fprintf / fflush on an ordinary file: written at once, flushed for real.
SEXP bridge_file_write(SEXP path, SEXP text) {
    FILE* f = std::fopen(CHAR(STRING_ELT(path, 0)), "w");
    if (f == nullptr) Rf_error("cannot open file");
    const int written = vondrel_console_fprintf(f, "%s", CHAR(STRING_ELT(text, 0)));
    const int flushed = vondrel_console_fflush(f);
    std::fclose(f);
    SEXP out = PROTECT(Rf_allocVector(INTSXP, 2));
    INTEGER(out)[0] = written;
    INTEGER(out)[1] = flushed;
    UNPROTECT(1);
    return out;
}

SEXP bridge_fflush_console(SEXP which) {
    return Rf_ScalarInteger(vondrel_console_fflush(stream_of(which)));
}

// A copy of x carrying the given "dim" attribute without R's check that it
// fits the object's length: for float32 objects whose own dim disagrees with
// their Data.
SEXP bridge_with_dim(SEXP x, SEXP dim) {
    SEXP out = PROTECT(Rf_shallow_duplicate(x));
    SEXP cell = PROTECT(Rf_cons(dim, ATTRIB(out)));
    SET_TAG(cell, R_DimSymbol);
    SET_ATTRIB(out, cell);
    UNPROTECT(2);
    return out;
}

// An external pointer that some other package might hand over: non-null,
// pointing at zeroed memory, with a tag that is not the library's.
SEXP bridge_foreign_pointer(void) {
    static double zeros[64] = {0};
    return R_MakeExternalPtr(zeros, Rf_install("some_other_package_handle"), R_NilValue);
}

// A well-formed one-row KNN result whose only neighbour is `index`.
static SEXP one_neighbor_result(int index) {
    const char* names[] = {"indices", "distances", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    SEXP idx = PROTECT(Rf_allocMatrix(INTSXP, 1, 1));
    INTEGER(idx)[0] = index;
    SEXP dist = PROTECT(Rf_allocMatrix(REALSXP, 1, 1));
    REAL(dist)[0] = 0.0;
    SET_VECTOR_ELT(out, 0, idx);
    SET_VECTOR_ELT(out, 1, dist);
    UNPROTECT(3);
    return out;
}

// A deliberately faulty entry point for the malformed-input harness's own
// test: given a matrix x and a count k, it dies with a segfault when k is
// 2^31 - 1, aborts when x has no rows, spins forever when k is -1, returns an
// index of 0 when k is 0, and otherwise returns a small well-formed result.
SEXP bridge_fault(SEXP x, SEXP k) {
    const bool scalar = (TYPEOF(k) == INTSXP || TYPEOF(k) == REALSXP) && Rf_xlength(k) == 1;
    const int kv = scalar ? Rf_asInteger(k) : 1;
    SEXP dim = Rf_getAttrib(x, R_DimSymbol);
    if (TYPEOF(dim) == INTSXP && Rf_length(dim) == 2 && INTEGER(dim)[0] == 0) std::abort();
    if (kv == 2147483647) {
        volatile int* nowhere = nullptr;
        *nowhere = 1;
    }
    if (kv == -1) {
        volatile bool spin = true;
        while (spin) {
        }
    }
    return one_neighbor_result(kv == 0 ? 0 : 1);
}

// A stand-in that hangs only after earlier calls: it spins forever when k is
// -1 and at least five calls came before it in this process, so that the case
// does not hang when it is rerun alone.
SEXP bridge_sequence_hang(SEXP x, SEXP k) {
    static int calls = 0;
    ++calls;
    const bool scalar = (TYPEOF(k) == INTSXP || TYPEOF(k) == REALSXP) && Rf_xlength(k) == 1;
    if (scalar && Rf_asInteger(k) == -1 && calls > 5) {
        volatile bool spin = true;
        while (spin) {
        }
    }
    return one_neighbor_result(1);
}

// Stand-ins for a race that stalls now and then: only the call with k given
// as -(2^31 - 1) counts. Calls are numbered across processes by creating
// <dir>/<name>-<n> under the directory VONDREL_TEST_CALL_COUNTER names
// (mkdir is atomic, so children running side by side never share a number);
// without that setting nothing stalls.
static long counted_call_number(const char* name) {
    const char* dir = std::getenv("VONDREL_TEST_CALL_COUNTER");
    if (dir == nullptr || *dir == '\0') return 0;
    for (long n = 1; n < 100000; ++n) {
        const std::string path = std::string(dir) + "/" + name + "-" + std::to_string(n);
        if (mkdir(path.c_str(), 0700) == 0) return n;
        if (errno != EEXIST) return 0;
    }
    return 0;
}

static SEXP counted_hang(const char* name, SEXP k, bool (*stalls)(long)) {
    const bool marked = TYPEOF(k) == INTSXP && Rf_xlength(k) == 1 && INTEGER(k)[0] == -2147483647;
    if (marked && stalls(counted_call_number(name))) {
        volatile bool spin = true;
        while (spin) {
        }
    }
    return one_neighbor_result(1);
}

// Stalls on every third counted call: the 3rd, 6th, 9th...
SEXP bridge_third_call_hang(SEXP, SEXP k) {
    return counted_hang("third", k, [](long n) { return n > 0 && n % 3 == 0; });
}

// Stalls on the first counted call only.
SEXP bridge_first_call_hang(SEXP, SEXP k) {
    return counted_hang("first", k, [](long n) { return n == 1; });
}

// Exact-search kernel dispatch: the best path this processor runs, and
// forcing a narrower one (-1 restores the automatic choice).
SEXP bridge_exact_kernel_best(void) {
    return Rf_ScalarInteger(static_cast<int>(vondrel::exact::best_kernel_path()));
}

SEXP bridge_exact_kernel_force(SEXP path) {
    vondrel::exact::force_kernel_path(Rf_asInteger(path));
    return R_NilValue;
}

}  // extern "C"
