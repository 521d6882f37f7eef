// Per-worker visited marks that need no clearing between queries: a row is
// visited for the current query when its stamp equals the counter. The
// counter advances before each query; when it has reached its limit the
// stamps are cleared once and counting restarts.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace vondrel {

template <typename T>
class VisitedStamps {
public:
    // start: the counter before the first query; restart: the value used
    // right after a clear; limit: the counter value that triggers the clear.
    VisitedStamps(std::size_t rows, T start, T restart, T limit)
        : stamps_(rows, T(0)), counter_(start), restart_(restart), limit_(limit) {}

    void next_query() {
        if (counter_ == limit_) {
            std::fill(stamps_.begin(), stamps_.end(), T(0));
            counter_ = restart_;
        } else {
            ++counter_;
        }
    }
    bool seen(std::size_t row) const { return stamps_[row] == counter_; }
    void mark(std::size_t row) { stamps_[row] = counter_; }
    // Marks the row and reports whether it was new for this query.
    bool visit(std::size_t row) {
        if (stamps_[row] == counter_) return false;
        stamps_[row] = counter_;
        return true;
    }
    // The stamps and the current counter, for loops that test many rows.
    T* raw() { return stamps_.data(); }
    T counter() const { return counter_; }

private:
    std::vector<T> stamps_;
    T counter_;
    T restart_;
    T limit_;
};

// 32-bit stamps: the first query uses 2; at INT32_MAX the stamps are cleared
// and the counter becomes 2.
inline VisitedStamps<std::int32_t> make_int32_stamps(std::size_t rows) {
    return VisitedStamps<std::int32_t>(rows, 1, 2, std::numeric_limits<std::int32_t>::max());
}

// 16-bit stamps (2 bytes per row): the first query uses 1; the query after
// 65535 clears them and uses 1.
inline VisitedStamps<std::uint16_t> make_uint16_stamps(std::size_t rows) {
    return VisitedStamps<std::uint16_t>(rows, 0, 1, std::numeric_limits<std::uint16_t>::max());
}

}  // namespace vondrel
