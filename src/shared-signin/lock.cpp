#include "shared-signin/lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "shared-signin/fd.h"
#include "shared-signin/shared_dir.h"

namespace kelmi::signin {
namespace {

LockError io_error(std::string text) {
    return LockError{LockError::Io{std::move(text)}};
}

void write_all_ignoring_errors(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// True when the lock file's modification time lies strictly more than STALE_LOCK_AGE before now.
// A time in the future, or a file that cannot be looked at, is not stale.
bool is_stale(int dir_fd) {
    struct stat st {};
    if (::fstatat(dir_fd, LOCK_FILE.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    using namespace std::chrono;
    const auto modified = system_clock::time_point(
        duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
    return system_clock::now() - modified > STALE_LOCK_AGE;
}

}  // namespace

std::string LockError::text() const {
    if (const auto* io = std::get_if<Io>(&reason)) return io->text;
    return "timeout";
}

DeviceLock::DeviceLock(DeviceLock&& other) noexcept
    : path_(std::move(other.path_)), held_(std::exchange(other.held_, false)) {}

DeviceLock& DeviceLock::operator=(DeviceLock&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

void DeviceLock::release() {
    if (!held_) return;
    held_ = false;
    ::unlink(path_.c_str());
}

Result<DeviceLock, LockError> lock_device(const std::filesystem::path& dir,
                                          std::chrono::nanoseconds timeout) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Err(io_error("cannot create the shared directory: " + ec.message()));
    auto opened = open_shared_dir(dir);
    if (!opened) return Err(io_error(std::move(opened.error())));
    const UniqueFd dir_fd(*opened);
    ::fchmod(dir_fd.get(), 0700);

    const std::string pid_line = std::to_string(::getpid()) + "\n";
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const int fd = ::openat(dir_fd.get(), LOCK_FILE.data(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            const UniqueFd file(fd);
            write_all_ignoring_errors(fd, pid_line);
            return DeviceLock(dir / LOCK_FILE);
        }
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EEXIST)
            return Err(io_error(std::string("cannot create the lock file: ") + std::strerror(err)));
        if (is_stale(dir_fd.get())) {
            ::unlinkat(dir_fd.get(), LOCK_FILE.data(), 0);
            continue;
        }
        if (std::chrono::steady_clock::now() - start >= timeout) return Err(LockError{LockError::Timeout{}});
        std::this_thread::sleep_for(LOCK_RETRY_INTERVAL);
    }
}

}  // namespace kelmi::signin
