#include "interface/source_descriptor_nesting.h"

#include <stdexcept>

namespace vondrel {

void SourceDescriptorNesting::enter(SEXP value) {
    if (!seen_.insert(static_cast<const void*>(value)).second)
        throw std::invalid_argument("Source descriptor `" + argument_ + "` refers to itself");
    // The base descriptor is the one level that is not a view.
    if (seen_.size() > kMaxSourceViews + 1)
        throw std::invalid_argument("Source descriptor `" + argument_ + "` nests more than " +
                                    std::to_string(kMaxSourceViews) + " views");
}

}  // namespace vondrel
