// Thread count of the BLAS library for the duration of one call. Debian's
// OpenBLAS runs its own pthreads pool and ignores OpenMP's count, so FAISS's
// BLAS calls would use every core whatever the caller asked for. OpenBLAS's
// setter is looked up at run time: with another BLAS the scope does nothing.
// Plain C++.
#pragma once

namespace vondrel {

// True when the process has OpenBLAS's thread setter and getter.
bool blas_thread_control_available() noexcept;

// The BLAS library's current thread count, or 0 when it cannot be read.
int blas_thread_count() noexcept;

class BlasThreadScope {
public:
    // A request of 1 or more (capped by faiss_thread_request) is set for the
    // scope; 0 or less leaves the count alone.
    explicit BlasThreadScope(int requested) noexcept;
    ~BlasThreadScope() noexcept;
    BlasThreadScope(const BlasThreadScope&) = delete;
    BlasThreadScope& operator=(const BlasThreadScope&) = delete;

private:
    int previous_ = 0;
    bool changed_ = false;
};

}  // namespace vondrel
