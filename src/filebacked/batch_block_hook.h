// Test hook of the streaming batch search: called on the calling thread after
// each reference block has been scanned, before the interrupt poll. Tests use
// it to rewrite an input file or raise an interrupt mid-search; nothing in the
// package sets it.
#pragma once

#include <cstdint>

namespace vondrel {

using BatchBlockHook = void (*)(void* context, std::uint64_t block_index);

// Installs the hook (null removes it).
void set_batch_block_hook(BatchBlockHook hook, void* context);

// Runs the installed hook, if any.
void run_batch_block_hook(std::uint64_t block_index);

}  // namespace vondrel
