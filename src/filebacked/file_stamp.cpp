/*
 * Queries write time and size through error codes and sets known only after both succeed, so a
 * failed query returns the default stamp with zero time and size.
 */
#include "filebacked/file_stamp.h"

#include <filesystem>
#include <system_error>

namespace vondrel {

FileStamp file_stamp(const std::string& path) {
    namespace fs = std::filesystem;
    FileStamp stamp;
    std::error_code ec;
    const fs::file_time_type t = fs::last_write_time(path, ec);
    if (ec) return stamp;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) return stamp;
    stamp.known = true;
    stamp.write_time = static_cast<std::int64_t>(t.time_since_epoch().count());
    stamp.size = static_cast<std::uint64_t>(size);
    return stamp;
}

}  // namespace vondrel
