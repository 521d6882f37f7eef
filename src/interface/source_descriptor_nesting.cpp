/*
 * Records the address of each entered value, so a failed set insertion reveals a chain that loops
 * back.
 */
#include "interface/source_descriptor_nesting.h"

#include <stdexcept>

#include "interface/user_interrupt.h"

namespace vondrel {

void SourceDescriptorNesting::enter(SEXP value) {
    if (!seen_.insert(static_cast<const void*>(value)).second)
        throw std::invalid_argument("Source descriptor `" + argument_ + "` refers to itself");
    // The new value is already counted, so the first poll comes at level 4096.
    if (seen_.size() % kViewsPerInterruptPoll == 0) poll_user_interrupt();
}

}  // namespace vondrel
