// Sets the process-wide OpenMP thread count for one call and restores the
// previous count when the scope ends, also when the call throws. Shared by
// every operation that runs OpenMP regions for a caller-given thread count.
#pragma once

#include <algorithm>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace vondrel {

// Upper bound on OpenMP threads for one call: libgomp ends the process when
// it cannot start the threads it was asked for.
constexpr int kMaxOmpThreads = 256;

// A requested count capped to [1, kMaxOmpThreads]; 0 or less stays as it is
// (the caller's "leave the count alone").
inline int capped_thread_request(int requested) {
    return requested <= 0 ? requested : std::min(requested, kMaxOmpThreads);
}

class OmpThreadScope {
public:
    // A positive request is set for the call; 0 or less leaves the count.
    explicit OmpThreadScope(int requested) {
#ifdef _OPENMP
        previous_ = omp_get_max_threads();
        const int threads = capped_thread_request(requested);
        if (threads > 0) {
            omp_set_num_threads(threads);
            changed_ = true;
        }
#else
        (void)requested;
#endif
    }
    ~OmpThreadScope() {
#ifdef _OPENMP
        if (changed_) omp_set_num_threads(previous_);
#endif
    }
    OmpThreadScope(const OmpThreadScope&) = delete;
    OmpThreadScope& operator=(const OmpThreadScope&) = delete;

    // The count in force inside the scope.
    static int current() {
#ifdef _OPENMP
        return omp_get_max_threads();
#else
        return 1;
#endif
    }

private:
    int previous_ = 1;
    bool changed_ = false;
};

}  // namespace vondrel
