// Last-write time and size of a file, recorded before a search and compared
// after it to notice a file rewritten underneath.
#pragma once

#include <cstdint>
#include <string>

namespace vondrel {

struct FileStamp {
    bool known = false;
    std::int64_t write_time = 0;  // file-time clock ticks
    std::uint64_t size = 0;
};

FileStamp file_stamp(const std::string& path);

inline bool same_file_stamp(const FileStamp& a, const FileStamp& b) {
    return a.known == b.known && a.write_time == b.write_time && a.size == b.size;
}

}  // namespace vondrel
