/*
 * Wraps POSIX calls for closing, writing and opening so that failures come back as values, and
 * repeats an interrupted write or open. open_private_dir strips the name's ending, opens it
 * without following a link there, then checks the owner on the open descriptor.
 */
#include "common/posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelmi {

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

int UniqueFd::close_checked() noexcept {
    // Emptied before the close, so the destructor will not close the same number again, even after
    // an error.
    const int fd = std::exchange(fd_, -1);
    return fd >= 0 && ::close(fd) != 0 ? errno : 0;
}

Err<std::string> os_error(int code) {
    return Err<std::string>(std::string(std::strerror(code)));
}

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return os_error(errno);
        // A zero return sets no errno, and going on would repeat the same write without end.
        if (n == 0) return os_error(EIO);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

namespace {

// "ln/" or "ln/." names what the link ln points to, and an open of it would follow the link: the
// last component must be the directory's own name for O_NOFOLLOW to see a link.
std::string without_trailing_slashes(std::string_view name) {
    std::string path(name);
    for (;;) {
        if (path.size() > 1 && path.back() == '/') {
            path.pop_back();
        } else if (path.size() > 2 && path.ends_with("/.")) {
            // "ln/./" shrinks to "ln/." and then to "ln"; "/" and "/." stay as they are.
            path.resize(path.size() - 2);
        } else {
            return path;
        }
    }
}

}  // namespace

Result<UniqueFd, PrivateDirError> open_private_dir(int dir_fd, std::string_view name) {
    using Kind = PrivateDirError::Kind;
    const std::string path = without_trailing_slashes(name);
    int fd = -1;
    do {
        fd = ::openat(dir_fd, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int code = errno;
        struct stat entry {};
        // A link at the end can give either code, and ENOTDIR also comes from an earlier
        // component, so a second look tells them apart. When that look fails, the open's own code,
        // saved above, is reported.
        if ((code == ELOOP || code == ENOTDIR) &&
            ::fstatat(dir_fd, path.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0) {
            const bool foreign = entry.st_uid != ::geteuid();
            if (S_ISLNK(entry.st_mode)) return Err(PrivateDirError{Kind::Link, 0, foreign});
            if (!S_ISDIR(entry.st_mode)) return Err(PrivateDirError{Kind::NotDirectory, 0, foreign});
        }
        return Err(PrivateDirError{Kind::Open, code});
    }
    UniqueFd dir(fd);
    struct stat st {};
    // Asks about the descriptor, not the name, which may meanwhile stand for something else.
    if (::fstat(dir.get(), &st) != 0) return Err(PrivateDirError{Kind::Stat, errno});
    if (st.st_uid != ::geteuid()) return Err(PrivateDirError{Kind::Foreign});
    return dir;
}

}  // namespace kelmi
