// Thread requests of the FAISS backend. libgomp ends the process when it
// cannot start the threads it was asked for, and OpenBLAS keeps large
// buffers per thread, so a request is capped at the core count (and at
// kMaxOmpThreads); 0 or less stays as it is ("leave the count alone").
// Plain C++.
#pragma once

#include <algorithm>
#include <thread>

#include "interface/omp_thread_scope.h"

namespace vondrel {

inline int faiss_thread_request(int requested) {
    if (requested <= 0) return requested;
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return std::min(capped_thread_request(requested), cores);
}

}  // namespace vondrel
