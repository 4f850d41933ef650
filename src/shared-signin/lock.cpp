#include "shared-signin/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "common/posix.h"
#include "shared-signin/shared_dir.h"

namespace kelmi::signin {
namespace {

LockError io_error(std::string text) {
    return LockError{LockError::Io{std::move(text)}};
}

// The lock file as it was looked at: who it is, and how old.
struct Seen {
    dev_t dev;
    ino_t ino;
    timespec mtime;
    mode_t mode;

    bool same_file(const Seen& o) const {
        return dev == o.dev && ino == o.ino && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
    // The modification time lies strictly more than STALE_LOCK_AGE before now; a time in the
    // future is not stale.
    bool stale() const {
        using namespace std::chrono;
        const auto modified = system_clock::time_point(
            duration_cast<system_clock::duration>(seconds(mtime.tv_sec) + nanoseconds(mtime.tv_nsec)));
        return system_clock::now() - modified > STALE_LOCK_AGE;
    }
};

std::optional<Seen> look_at(int dir_fd, const char* name) {
    struct stat st {};
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return Seen{st.st_dev, st.st_ino, st.st_mtim, st.st_mode};
}

// A name beside the lock file that no other taker picks.
std::string aside_name() {
    std::uint64_t random = 0;
    if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
        random = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    char name[64];
    std::snprintf(name, sizeof name, "%s.stale-%ld-%016llx", LOCK_FILE.data(), static_cast<long>(::getpid()),
                  static_cast<unsigned long long>(random));
    return name;
}

// The advisory lock on the shared directory under which our processes move or remove the lock
// file: one at a time, and a process that dies drops it. Asked for with the patience given: a
// holder keeps it for a few system calls, so a longer wait means a holder that was stopped.
class DirFileLock {
public:
    DirFileLock(int dir_fd, std::chrono::milliseconds patience) : fd_(dir_fd) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        for (;;) {
            if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
                held_ = true;
                return;
            }
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    ~DirFileLock() {
        if (held_) ::flock(fd_, LOCK_UN);
    }
    DirFileLock(const DirFileLock&) = delete;
    DirFileLock& operator=(const DirFileLock&) = delete;

    bool held() const { return held_; }

private:
    int fd_;
    bool held_ = false;
};

// How long a release waits for a takeover to finish before it leaves the file to go stale.
constexpr std::chrono::milliseconds kReleasePatience{1000};

enum class Takeover {
    Removed,  // the stale file is gone: try to create the lock again at once
    Changed,  // the file there is not the one judged stale (or is gone): look again at once
    Failed,   // it could not be removed, or another taker is at it: count it as held
};

// Removes the lock file judged stale, and nothing else. Takers that follow the plain rule (remove a
// stale file by its name, then create) can remove the fresh lock that another taker created in
// between; among our own processes one taker at a time does this, under the file lock on the
// shared directory (which a holder's release takes too). The file is moved aside first and removed only
// when it is the very file judged stale; anything else is put back. The exclusive create stays the
// lock itself: whoever creates the file next holds it.
Takeover take_over_stale(int dir_fd, const Seen& judged) {
    if (S_ISDIR(judged.mode)) return Takeover::Failed;  // not a file: it cannot be removed
    const DirFileLock turn(dir_fd, std::chrono::milliseconds(0));
    if (!turn.held()) return Takeover::Failed;

    // Another taker may have replaced it before this one got the file lock.
    const auto now = look_at(dir_fd, LOCK_FILE.data());
    if (!now || !now->same_file(judged) || !now->stale()) return Takeover::Changed;

    const std::string aside = aside_name();
    if (::renameat2(dir_fd, LOCK_FILE.data(), dir_fd, aside.c_str(), RENAME_NOREPLACE) != 0)
        return errno == ENOENT ? Takeover::Changed : Takeover::Failed;
    const auto moved = look_at(dir_fd, aside.c_str());
    if (moved && moved->same_file(judged)) {
        if (::unlinkat(dir_fd, aside.c_str(), 0) == 0) return Takeover::Removed;
        (void)::renameat2(dir_fd, aside.c_str(), dir_fd, LOCK_FILE.data(), RENAME_NOREPLACE);
        return Takeover::Failed;
    }
    // Its holder released it and someone else created a fresh lock in that instant: put it back.
    // Should a third lock have appeared meanwhile, the moved one is dropped rather than left lying.
    if (::renameat2(dir_fd, aside.c_str(), dir_fd, LOCK_FILE.data(), RENAME_NOREPLACE) != 0)
        (void)::unlinkat(dir_fd, aside.c_str(), 0);
    return Takeover::Changed;
}

}  // namespace

std::string LockError::text() const {
    if (const auto* io = std::get_if<Io>(&reason)) return io->text;
    return "timeout";
}

DeviceLock::DeviceLock(DeviceLock&& other) noexcept
    : path_(std::move(other.path_)),
      dir_(std::move(other.dir_)),
      file_(std::move(other.file_)),
      held_(std::exchange(other.held_, false)) {}

DeviceLock& DeviceLock::operator=(DeviceLock&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        dir_ = std::move(other.dir_);
        file_ = std::move(other.file_);
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

void DeviceLock::release() {
    if (!held_) return;
    held_ = false;
    const UniqueFd dir = std::move(dir_);
    const UniqueFd file = std::move(file_);
    struct stat own {};
    if (::fstat(file.get(), &own) != 0) return;
    // Waits its turn: a takeover holds the file lock for a few system calls only. While this
    // holds it, none of our takers moves or removes the file, so the file looked at is the file
    // removed. A turn that does not come within kReleasePatience (a taker stopped halfway) leaves
    // the file, which then goes stale like the lock of a holder that died.
    const DirFileLock turn(dir.get(), kReleasePatience);
    if (!turn.held()) return;
    const auto there = look_at(dir.get(), LOCK_FILE.data());
    if (there && there->dev == own.st_dev && there->ino == own.st_ino)
        (void)::unlinkat(dir.get(), LOCK_FILE.data(), 0);
}

Result<DeviceLock, LockError> lock_device(const std::filesystem::path& dir,
                                          std::chrono::nanoseconds timeout) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Err(io_error("cannot create the shared directory: " + ec.message()));
    auto opened = open_shared_dir(dir);
    if (!opened) return Err(io_error(std::move(opened.error())));
    UniqueFd dir_fd = std::move(*opened);
    ::fchmod(dir_fd.get(), 0700);

    const std::string pid_line = std::to_string(::getpid()) + "\n";
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const int fd = ::openat(dir_fd.get(), LOCK_FILE.data(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            UniqueFd file(fd);
            (void)write_all(fd, pid_line);  // the file itself is the lock: a failed write changes nothing
            return DeviceLock(dir / LOCK_FILE, std::move(dir_fd), std::move(file));
        }
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EEXIST)
            return Err(io_error(std::string("cannot create the lock file: ") + std::strerror(err)));
        if (const auto seen = look_at(dir_fd.get(), LOCK_FILE.data()); seen && seen->stale()) {
            // A stale file that cannot be removed counts as a held lock.
            if (take_over_stale(dir_fd.get(), *seen) != Takeover::Failed) continue;
        }
        if (std::chrono::steady_clock::now() - start >= timeout) return Err(LockError{LockError::Timeout{}});
        std::this_thread::sleep_for(LOCK_RETRY_INTERVAL);
    }
}

}  // namespace kelmi::signin
