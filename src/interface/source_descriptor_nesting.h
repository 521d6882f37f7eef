// The nesting check shared by every parser of source descriptors. A view's
// "source" is followed level by level, in a loop; views nest to any depth.
// R lists cannot contain themselves, but an environment can (e$source <- e),
// and following such a chain would never end. Each level's value, as given
// (before any as.list), is entered here, outermost first: a value met again
// is refused naming the argument, before any file is opened. A chain that
// is long but never repeats (R code can make one level after another) is
// walked with the user's interrupt polled every kViewsPerInterruptPoll levels.
#pragma once

#include <Rinternals.h>

#include <cstddef>
#include <string>
#include <unordered_set>
#include <utility>

namespace vondrel {

constexpr std::size_t kViewsPerInterruptPoll = 4096;

class SourceDescriptorNesting {
public:
    explicit SourceDescriptorNesting(std::string argument) : argument_(std::move(argument)) {}
    // Throws "Source descriptor `<argument>` refers to itself", or Rcpp's
    // interrupt exception when the user interrupted the walk.
    void enter(SEXP value);

private:
    std::string argument_;
    std::unordered_set<const void*> seen_;
};

}  // namespace vondrel
