#pragma once
// The few POSIX pieces that the program and the sign-in library share: an owned descriptor, the
// operating system's error text, a write of every byte, and opening a directory that must be this
// user's own and no symbolic link.
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"

namespace kelmi {

// An owned file descriptor, closed when it goes. -1 owns nothing.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(std::exchange(o.fd_, -1));
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes what it owns (an error is ignored) and owns `fd` instead.
    void reset(int fd = -1) noexcept;
    // Closes now and returns close's own error (0 when none, or when nothing was owned): on some
    // file systems that is where a failed write shows.
    int close_checked() noexcept;

private:
    int fd_ = -1;
};

// strerror's text for `code` ("No such file or directory"), as an error.
Err<std::string> os_error(int code);

// Writes all of `bytes` to `fd`, going on after a partial write and after EINTR. Fails with the
// operating system's text; a write that makes no progress fails as EIO.
Status write_all(int fd, std::string_view bytes);

// Why open_private_dir gave no directory.
struct PrivateDirError {
    enum class Kind {
        Open,          // the open failed (`code`): missing, no access, or a path through a non-directory
        Link,          // the name is a symbolic link
        NotDirectory,  // the name is something other than a directory
        Stat,          // the opened directory could not be looked at (`code`)
        Foreign,       // the directory belongs to another user
    };
    Kind kind;
    int code = 0;          // errno, for Open and Stat
    bool foreign = false;  // for Link and NotDirectory: what stands there belongs to another user
};

// Opens the directory `name` (relative to `dir_fd`, or AT_FDCWD) read-only, close-on-exec, without
// following a symbolic link in its last component, also when `name` ends in "/" or "/." (which
// would name what a link points to), and only when it belongs to this user (the effective uid).
// Earlier components are followed as they are.
Result<UniqueFd, PrivateDirError> open_private_dir(int dir_fd, std::string_view name);

}  // namespace kelmi
