// Durable output files of the posting build. Files are written through file
// descriptors so that every write, sync and close can be checked; partial
// files are created exclusively and never through a symbolic link, and a
// finished file takes its final name only by a rename that never replaces an
// existing file.
#pragma once

#include <cstdint>
#include <string>

namespace vondrel {
namespace posting {

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Creates path (which must not exist, not even as a dangling link) and
    // reserves `bytes` zero bytes; returns false with errno set on failure.
    bool create(const std::string& path, std::uint64_t bytes);
    // Opens an existing regular file for reading and writing, without
    // following a symbolic link; returns false on failure.
    bool open_existing(const std::string& path);

    bool is_open() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }

    // Writes all bytes at offset; false on any failure (short writes retried).
    bool write_at(std::uint64_t offset, const void* data, std::uint64_t bytes);
    // Data (and the size) on stable storage.
    bool sync_data();
    // Closes the descriptor; false when close reports an error.
    bool close();

private:
    int fd_ = -1;
    std::string path_;
};

// True when anything (file, directory, link, dangling link) has this name.
bool name_exists(const std::string& path);
// Size of a regular file (not followed through a link); -1 when the name is
// missing or not a regular file.
std::int64_t regular_file_size(const std::string& path);
// Reads a whole regular file of exactly `bytes` bytes; false otherwise.
bool read_regular_file(const std::string& path, std::uint64_t bytes, void* out);
// Opens an existing regular file and syncs it to stable storage.
bool sync_existing_file(const std::string& path);
// Renames from to to, failing (EEXIST) rather than replacing an existing
// name; throws std::filesystem::filesystem_error on failure.
void rename_without_replacing(const std::string& from, const std::string& to);
// Syncs the directory that holds path, so renames and creations in it last.
void sync_parent_directory(const std::string& path);
// Removes a name; errors are ignored (cleanup of this call's own files).
void remove_name(const std::string& path);

}  // namespace posting
}  // namespace vondrel
