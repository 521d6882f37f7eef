/*
 * Keeps one process-wide hook with its context, without a lock; a new installation replaces both,
 * and running with none does nothing.
 */
#include "filebacked/batch_block_hook.h"

namespace vondrel {
namespace {

BatchBlockHook installed_hook = nullptr;
void* installed_context = nullptr;

}  // namespace

void set_batch_block_hook(BatchBlockHook hook, void* context) {
    installed_hook = hook;
    installed_context = context;
}

void run_batch_block_hook(std::uint64_t block_index) {
    if (installed_hook != nullptr) installed_hook(installed_context, block_index);
}

}  // namespace vondrel
