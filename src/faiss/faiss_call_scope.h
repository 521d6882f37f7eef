// The scope around every FAISS training, adding, search and clustering call:
// FAISS's console output is buffered and replayed on R's console when the
// outermost scope of the thread ends, and the OpenMP and BLAS thread counts
// are set for the call and restored on every exit, failures included.
// Members end in reverse order: thread counts first, then the console flush.
// Plain C++ (no R or FAISS header).
#pragma once

#include "faiss/blas_thread_scope.h"
#include "interface/console_capture.h"
#include "faiss/faiss_thread_request.h"
#include "interface/omp_thread_scope.h"

namespace vondrel {

class FaissCallScope {
public:
    // n_threads of 1 or more (capped by faiss_thread_request) governs OpenMP
    // and BLAS for the call; 0 or less leaves both counts alone.
    explicit FaissCallScope(int n_threads)
        : omp_(faiss_thread_request(n_threads)), blas_(n_threads) {}
    FaissCallScope(const FaissCallScope&) = delete;
    FaissCallScope& operator=(const FaissCallScope&) = delete;

    // OpenMP threads in force inside the scope.
    static int threads() { return OmpThreadScope::current(); }

private:
    ConsoleScope console_;
    OmpThreadScope omp_;
    BlasThreadScope blas_;
};

}  // namespace vondrel
