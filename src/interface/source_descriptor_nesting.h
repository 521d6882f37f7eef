// The nesting check shared by every parser of source descriptors. A view's
// "source" is followed level by level; R lists cannot contain themselves,
// but an environment can (e$source <- e), and following such a chain would
// never end. Each level's value, as given (before any as.list), is entered
// here, outermost first: a value met again, or more than kMaxSourceViews
// views, is refused naming the argument, before any file is opened.
#pragma once

#include <Rinternals.h>

#include <cstddef>
#include <string>
#include <unordered_set>
#include <utility>

namespace vondrel {

constexpr std::size_t kMaxSourceViews = 100000;

class SourceDescriptorNesting {
public:
    explicit SourceDescriptorNesting(std::string argument) : argument_(std::move(argument)) {}
    // Throws "Source descriptor `<argument>` refers to itself" or "Source
    // descriptor `<argument>` nests more than 100000 views".
    void enter(SEXP value);

private:
    std::string argument_;
    std::unordered_set<const void*> seen_;
};

}  // namespace vondrel
