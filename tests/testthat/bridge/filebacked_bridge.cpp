// Test-time bridge into the file-backed batch search: the OpenMP thread
// count, and a block hook that moves an input's last-write time, truncates
// it or raises a user interrupt after a given reference block. Nothing here
// is part of the package.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "filebacked/batch_block_hook.h"

// R's pending-interrupt flag (exported by R for its graphics devices).
extern "C" int R_interrupts_pending;

namespace {

struct HookPlan {
    int mode = 0;  // 1: move the file's last-write time, 2: raise an interrupt, 3: truncate the file
    std::uint64_t at = 0;
    std::string path;
    int fired = 0;
};
HookPlan plan;

void block_hook(void*, std::uint64_t block) {
    if (block != plan.at) return;
    ++plan.fired;
    if (plan.mode == 1) {
        std::error_code ec;
        const auto t = std::filesystem::last_write_time(plan.path, ec);
        if (!ec) std::filesystem::last_write_time(plan.path, t + std::chrono::seconds(7), ec);
    } else if (plan.mode == 2) {
        R_interrupts_pending = 1;
    } else if (plan.mode == 3) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(plan.path, ec);
        if (!ec) std::filesystem::resize_file(plan.path, size / 2, ec);
    }
}

void install(int mode, SEXP at) {
    plan.mode = mode;
    plan.at = static_cast<std::uint64_t>(Rf_asInteger(at));
    plan.fired = 0;
    vondrel::set_batch_block_hook(block_hook, nullptr);
}

}  // namespace

extern "C" {

SEXP fb_hook_touch(SEXP path, SEXP at) {
    plan.path = CHAR(STRING_ELT(path, 0));
    install(1, at);
    return R_NilValue;
}

SEXP fb_hook_truncate(SEXP path, SEXP at) {
    plan.path = CHAR(STRING_ELT(path, 0));
    install(3, at);
    return R_NilValue;
}

SEXP fb_hook_interrupt(SEXP at) {
    install(2, at);
    return R_NilValue;
}

// Removes the hook; returns how often it fired.
SEXP fb_hook_clear(void) {
    vondrel::set_batch_block_hook(nullptr, nullptr);
    plan.mode = 0;
    return Rf_ScalarInteger(plan.fired);
}

SEXP fb_omp_max_threads(void) {
#ifdef _OPENMP
    return Rf_ScalarInteger(omp_get_max_threads());
#else
    return Rf_ScalarInteger(1);
#endif
}

SEXP fb_omp_set_threads(SEXP n) {
#ifdef _OPENMP
    omp_set_num_threads(Rf_asInteger(n));
#endif
    return R_NilValue;
}

}  // extern "C"
