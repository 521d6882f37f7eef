/*
 * Creates output files with their full size reserved, writes them by offset and gives them a final
 * name without replacing an existing one. An OutputFile owns one descriptor: create or
 * open_existing sets it, write_at and sync_data work on it, and close gives it up. For a file to
 * survive a crash under its final name, its data are synced before the close, then it is renamed
 * and the parent directory is synced. The OutputFile methods report failure by returning false,
 * while the rename and the directory sync throw filesystem_error.
 */
#include "filebacked/posting_output_file.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vondrel {
namespace posting {

namespace {

// Upper bound of one read or write call, below the roughly 2 GiB that Linux transfers at once. A
// 2.5 GiB write takes at least three calls: 1, 1 and 0.5 GiB.
constexpr std::uint64_t kMaxIo = std::uint64_t(1) << 30;

int open_flags(int base) {
    int flags = base;
#ifdef O_CLOEXEC
    flags |= O_CLOEXEC;
#endif
#ifdef O_NOFOLLOW
    flags |= O_NOFOLLOW;
#endif
    return flags;
}

// Space for the whole file now, so that a full disk fails before any row is
// written. File systems without preallocation get a plain resize.
bool reserve(int fd, std::uint64_t bytes) {
    if (bytes == 0) return true;
    if (bytes > static_cast<std::uint64_t>(INT64_MAX)) {
        errno = EFBIG;
        return false;
    }
    const off_t len = static_cast<off_t>(bytes);
    int rc;
#ifdef __linux__
    do rc = ::fallocate(fd, 0, 0, len); while (rc != 0 && errno == EINTR);
    if (rc == 0) return true;
    // These three errors mean that preallocation is unsupported and lead to ftruncate below;
    // others, such as a full disk, end the reservation.
    if (errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL) return false;
#else
    rc = ::posix_fallocate(fd, 0, len);
    if (rc == 0) return true;
    if (rc != EOPNOTSUPP && rc != ENOSYS && rc != EINVAL) {
        // posix_fallocate returns its error number and does not set errno, so the code is copied
        // there for the callers, which read errno.
        errno = rc;
        return false;
    }
#endif
    do rc = ::ftruncate(fd, len); while (rc != 0 && errno == EINTR);
    return rc == 0;
}

[[noreturn]] void fs_error(const char* what, const std::string& a, const std::string& b, int err) {
    throw std::filesystem::filesystem_error(what, a, b, std::error_code(err, std::generic_category()));
}

}  // namespace

// Closes without reporting an error, so a caller that must know whether the close worked calls
// close() first; fd_ is then -1 and nothing is closed twice.
OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool OutputFile::create(const std::string& path, std::uint64_t bytes) {
    if (fd_ >= 0) close();
    // O_EXCL makes the open fail when the name is taken, so the unlink after a failed reservation
    // removes a file this call made.
    const int fd = ::open(path.c_str(), open_flags(O_RDWR | O_CREAT | O_EXCL), 0666);
    if (fd < 0) return false;
    fd_ = fd;
    path_ = path;
    if (!reserve(fd, bytes)) {
        const int err = errno;
        ::close(fd_);
        fd_ = -1;
        ::unlink(path.c_str());
        errno = err;
        return false;
    }
    return true;
}

bool OutputFile::open_existing(const std::string& path) {
    if (fd_ >= 0) close();
    const int fd = ::open(path.c_str(), open_flags(O_RDWR));
    if (fd < 0) return false;
    struct stat st;
    // The check looks at the opened descriptor and not at the path, so it holds for the very file
    // that is written later.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return false;
    }
    fd_ = fd;
    path_ = path;
    return true;
}

bool OutputFile::write_at(std::uint64_t offset, const void* data, std::uint64_t bytes) {
    if (fd_ < 0) return false;
    const char* p = static_cast<const char*>(data);
    while (bytes > 0) {
        const std::size_t n = static_cast<std::size_t>(bytes < kMaxIo ? bytes : kMaxIo);
        const ssize_t w = ::pwrite(fd_, p, n, static_cast<off_t>(offset));
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A call that writes zero bytes sets no errno and could repeat forever, so it is turned
        // into an I/O error.
        if (w == 0) {
            errno = EIO;
            return false;
        }
        p += w;
        offset += static_cast<std::uint64_t>(w);
        bytes -= static_cast<std::uint64_t>(w);
    }
    return true;
}

bool OutputFile::sync_data() {
    if (fd_ < 0) return false;
    int rc;
    do rc = ::fdatasync(fd_); while (rc != 0 && errno == EINTR);
    return rc == 0;
}

bool OutputFile::close() {
    if (fd_ < 0) return true;
    const int rc = ::close(fd_);
    fd_ = -1;
    // Linux releases the descriptor even when close reports EINTR; the data
    // were synced before, so only a real error counts.
    return rc == 0 || errno == EINTR;
}

bool name_exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

std::int64_t regular_file_size(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<std::int64_t>(st.st_size);
}

bool read_regular_file(const std::string& path, std::uint64_t bytes, void* out) {
    const int fd = ::open(path.c_str(), open_flags(O_RDONLY));
    if (fd < 0) return false;
    struct stat st;
    // The size must match before reading; a file that shrinks afterwards makes pread return 0 and
    // also fails.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              static_cast<std::uint64_t>(st.st_size) == bytes;
    char* p = static_cast<char*>(out);
    std::uint64_t done = 0;
    while (ok && done < bytes) {
        const std::uint64_t left = bytes - done;
        const ssize_t r = ::pread(fd, p + done, static_cast<std::size_t>(left < kMaxIo ? left : kMaxIo),
                                  static_cast<off_t>(done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) ok = false;
        else done += static_cast<std::uint64_t>(r);
    }
    ::close(fd);
    return ok;
}

bool sync_existing_file(const std::string& path) {
    const int fd = ::open(path.c_str(), open_flags(O_RDONLY));
    if (fd < 0) return false;
    int rc;
    do rc = ::fsync(fd); while (rc != 0 && errno == EINTR);
    const int closed = ::close(fd);
    return rc == 0 && closed == 0;
}

void rename_without_replacing(const std::string& from, const std::string& to) {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        fs_error("cannot rename", from, to, errno);
#endif
    // A hard link fails when the target exists; the old name then goes.
    if (::link(from.c_str(), to.c_str()) == 0) {
        // Between link and unlink both names refer to the same file, so an interruption here loses
        // no data but can leave the old name behind.
        if (::unlink(from.c_str()) != 0) fs_error("cannot rename", from, to, errno);
        return;
    }
    if (errno == EEXIST) fs_error("cannot rename", from, to, EEXIST);
    // File systems without hard links: check, then rename.
    if (name_exists(to)) fs_error("cannot rename", from, to, EEXIST);
    if (std::rename(from.c_str(), to.c_str()) != 0) fs_error("cannot rename", from, to, errno);
}

void sync_parent_directory(const std::string& path) {
    std::string dir = std::filesystem::path(path).parent_path().string();
    if (dir.empty()) dir = ".";
    int flags = O_RDONLY;
#ifdef O_DIRECTORY
    flags |= O_DIRECTORY;
#endif
    // O_NOFOLLOW is taken out again because the parent directory may itself be a symbolic link.
    const int fd = ::open(dir.c_str(), open_flags(flags) & ~O_NOFOLLOW);
    if (fd < 0) fs_error("cannot sync directory", dir, "", errno);
    int rc;
    do rc = ::fsync(fd); while (rc != 0 && errno == EINTR);
    const int err = errno;
    ::close(fd);
    // Some file systems cannot sync a directory; they order renames anyway.
    if (rc != 0 && err != EINVAL && err != EROFS && err != EBADF) fs_error("cannot sync directory", dir, "", err);
}

void remove_name(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace posting
}  // namespace vondrel
