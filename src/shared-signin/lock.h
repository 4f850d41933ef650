#pragma once
// The device lock: a cross-process mutex shared by the maker's desktop apps of one user. Whoever
// creates "device.lock" in the shared directory exclusively holds it; a file older than 20 s is
// taken as left by a holder that died.
#include <chrono>
#include <filesystem>
#include <string>
#include <variant>

#include "common/posix.h"
#include "common/result.h"

namespace kelmi::signin {

inline constexpr std::chrono::seconds STALE_LOCK_AGE{20};
inline constexpr std::chrono::milliseconds LOCK_RETRY_INTERVAL{40};
inline constexpr std::string_view LOCK_FILE = "device.lock";

// Why lock_device failed: someone held a fresh lock for the whole timeout, or a file-system error.
struct LockError {
    struct Timeout {};
    struct Io {
        std::string text;
    };
    std::variant<Timeout, Io> reason;

    bool is_timeout() const { return std::holds_alternative<Timeout>(reason); }
    // The error's text for Io, "timeout" otherwise.
    std::string text() const;
};

// The held lock. Releasing it (explicitly or when the guard goes) removes the lock file, as long as
// it is still the file this guard created.
class DeviceLock {
public:
    DeviceLock(const DeviceLock&) = delete;
    DeviceLock& operator=(const DeviceLock&) = delete;
    DeviceLock(DeviceLock&& other) noexcept;
    DeviceLock& operator=(DeviceLock&& other) noexcept;
    ~DeviceLock() { release(); }

    // Once; later calls do nothing. Removes the lock file when the name still leads to the file
    // that lock_device created for this guard, under the same file lock on the directory as the
    // takeover of a stale file (waited for at most 1 s; without it the file is left to go stale).
    // A holder that outlived the stale age (a suspend that made the wall clock jump) has lost its
    // lock to a taker: it leaves that taker's file alone. Errors are ignored.
    void release();

    const std::filesystem::path& path() const { return path_; }
    bool held() const { return held_; }

private:
    friend Result<DeviceLock, LockError> lock_device(const std::filesystem::path&, std::chrono::nanoseconds);
    DeviceLock(std::filesystem::path path, UniqueFd dir, UniqueFd file)
        : path_(std::move(path)), dir_(std::move(dir)), file_(std::move(file)), held_(true) {}

    std::filesystem::path path_;
    UniqueFd dir_;   // the shared directory, as lock_device opened it
    UniqueFd file_;  // the lock file, kept open: its inode number cannot pass to a new file meanwhile
    bool held_ = false;
};

// Creates `dir` when missing (mode 0700), then tries to create "device.lock" exclusively every
// 40 ms until it succeeds or `timeout` has passed. The first attempt is always made; the timeout is
// looked at only after a failed attempt. A lock file older than STALE_LOCK_AGE is removed and the
// attempt repeated at once; one taker at a time removes it, and only the very file found stale. A
// stale file that cannot be removed (a directory, say), or that another taker is removing, counts
// as held. A directory that is a symbolic link or belongs to another user is an Io error.
Result<DeviceLock, LockError> lock_device(const std::filesystem::path& dir, std::chrono::nanoseconds timeout);

}  // namespace kelmi::signin
