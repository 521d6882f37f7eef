// The one worker runner of the native engines: contiguous row blocks, worker i
// taking rows i*n/T up to (i+1)*n/T. Workers never call R. A worker's failure
// (or a thread that cannot start) is rethrown on the calling thread after
// every started worker has been joined.
#pragma once

#include <cstddef>
#include <functional>

namespace vondrel {

// Upper bound on worker threads, whatever the caller asks for.
constexpr int kMaxWorkers = 256;

// The worker count rule: 1 when parallelism is off or rows <= 1; a request of
// 0 or less means the hardware concurrency (1 if unknown); never more than
// rows or kMaxWorkers.
int resolve_worker_count(int requested, std::size_t rows, bool parallel = true);

// Hardware concurrency, 1 when the platform reports 0.
int hardware_workers();

using RowBlockBody = std::function<void(int worker, std::size_t begin, std::size_t end)>;

// Runs body over the row blocks of [0, rows) with the given number of workers
// (already resolved). Block 0 runs on the calling thread.
void run_row_blocks(std::size_t rows, int workers, const RowBlockBody& body);

}  // namespace vondrel
