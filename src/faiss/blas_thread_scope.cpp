/*
 * Sets OpenBLAS's thread count on construction and puts the old count back on destruction. The
 * functions are found through the dynamic linker, so there is no link-time dependency on OpenBLAS.
 */
#include "faiss/blas_thread_scope.h"

#include <dlfcn.h>

#include "faiss/faiss_thread_request.h"

namespace vondrel {
namespace {

using SetThreads = void (*)(int);
using GetThreads = int (*)(void);

struct BlasThreadControl {
    SetThreads set = nullptr;
    GetThreads get = nullptr;
};

// Looked up once; the BLAS library is loaded with R and never unloaded.
const BlasThreadControl& control() noexcept {
    static const BlasThreadControl found = [] {
        BlasThreadControl c;
        c.set = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"));
        c.get = reinterpret_cast<GetThreads>(dlsym(RTLD_DEFAULT, "openblas_get_num_threads"));
        // Keeps both pointers or neither, so testing one of them is enough elsewhere.
        if (c.set == nullptr || c.get == nullptr) c = BlasThreadControl();
        return c;
    }();
    return found;
}

}  // namespace

bool blas_thread_control_available() noexcept { return control().set != nullptr; }

int blas_thread_count() noexcept {
    const BlasThreadControl& c = control();
    return c.get != nullptr ? c.get() : 0;
}

BlasThreadScope::BlasThreadScope(int requested) noexcept {
    const BlasThreadControl& c = control();
    const int threads = faiss_thread_request(requested);
    if (c.set == nullptr || threads <= 0) return;
    previous_ = c.get();
    // Without a usable old count there would be nothing to restore, so the setting is left alone.
    if (previous_ <= 0) return;
    if (previous_ != threads) c.set(threads);
    // With a count of 8, a request of 2 is undone later, while a request of 8 changes nothing.
    changed_ = previous_ != threads;
}

BlasThreadScope::~BlasThreadScope() noexcept {
    if (changed_) control().set(previous_);
}

}  // namespace vondrel
