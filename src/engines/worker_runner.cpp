/*
 * Splits a row range into contiguous blocks and runs them on short-lived threads, with the calling
 * thread taking the first block. Failures are collected per worker and raised only after the
 * joins, because the threads refer to local variables of run_row_blocks.
 */
#include "engines/worker_runner.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace vondrel {

int hardware_workers() {
    const unsigned hw = std::thread::hardware_concurrency();
    return hw == 0 ? 1 : static_cast<int>(std::min<unsigned>(hw, kMaxWorkers));
}

int resolve_worker_count(int requested, std::size_t rows, bool parallel) {
    if (!parallel || rows <= 1) return 1;
    int workers = requested <= 0 ? hardware_workers() : std::min(requested, kMaxWorkers);
    if (static_cast<std::size_t>(workers) > rows) workers = static_cast<int>(rows);
    return std::max(workers, 1);
}

void run_row_blocks(std::size_t rows, int workers, const RowBlockBody& body) {
    if (rows == 0) return;
    workers = std::max(1, std::min<int>(workers, static_cast<int>(std::min<std::size_t>(rows, kMaxWorkers))));
    const auto block_begin = [&](int i) {
        // Ten rows and 4 workers give the bounds 0, 2, 5, 7, 10. The worker count never exceeds
        // the rows, so no block is empty.
        return static_cast<std::size_t>((static_cast<unsigned long long>(i) * rows) / workers);
    };
    if (workers == 1) {
        body(0, 0, rows);
        return;
    }
    std::vector<std::exception_ptr> errors(static_cast<std::size_t>(workers));
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(workers - 1));
    std::string start_failure;
    for (int i = 1; i < workers; ++i) {
        try {
            // i is captured by value because the loop goes on changing it while the thread runs.
            threads.emplace_back([&, i]() {
                try {
                    body(i, block_begin(i), block_begin(i + 1));
                } catch (...) {
                    // An exception leaving a thread function would end the process. Each worker
                    // has its own slot, so no lock is needed.
                    errors[static_cast<std::size_t>(i)] = std::current_exception();
                }
            });
        } catch (const std::exception& e) {
            start_failure = e.what();
            break;
        }
    }
    // Block 0 is skipped after a failed start, since the call will throw anyway.
    if (start_failure.empty()) {
        try {
            body(0, block_begin(0), block_begin(1));
        } catch (...) {
            errors[0] = std::current_exception();
        }
    }
    for (std::thread& t : threads) t.join();
    if (!start_failure.empty()) throw std::runtime_error("could not start a worker thread: " + start_failure);
    // When several workers fail, the lowest-numbered one's exception is reported.
    for (const std::exception_ptr& e : errors) {
        if (e) std::rethrow_exception(e);
    }
}

}  // namespace vondrel
