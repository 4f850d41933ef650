#include "app/process/child_process.h"

#include <glib.h>
#include <spawn.h>

#include <cerrno>
#include <csignal>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "common/posix.h"

extern char** environ;

namespace kelmi::app::child {
namespace {

// Where a file started by descriptor sits in the child, and the name by which the kernel opens
// it there: a magic link to the open file itself, never a lookup of the file's name.
constexpr int kExecFd = 3;
constexpr const char* kExecPath = "/proc/self/fd/3";

// The spawn attributes and stream plumbing of one start, released by scope. With `exec_fd`,
// that descriptor becomes the child's descriptor kExecFd (without close-on-exec).
class SpawnSetup {
public:
    SpawnSetup(Streams streams, int exec_fd) {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attr_);
        // First, while the low numbers still hold what they held: exec_fd is above kExecFd.
        if (exec_fd >= 0) ok_ = posix_spawn_file_actions_adddup2(&actions_, exec_fd, kExecFd) == 0;
        if (streams == Streams::discard_output) {
            ok_ = ok_ &&
                  posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
                  posix_spawn_file_actions_adddup2(&actions_, STDOUT_FILENO, STDERR_FILENO) == 0;
        }
        // Our own descriptors (display, D-Bus, the webview's pipes) are not the child's business.
        const int keep = exec_fd >= 0 ? kExecFd : STDERR_FILENO;
        ok_ = ok_ && posix_spawn_file_actions_addclosefrom_np(&actions_, keep + 1) == 0;
        // The child starts with no blocked signals and the default SIGPIPE, whatever this
        // process's threads have set for themselves.
        sigset_t none;
        sigemptyset(&none);
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        ok_ = ok_ && posix_spawnattr_setsigmask(&attr_, &none) == 0 &&
              posix_spawnattr_setsigdefault(&attr_, &pipe) == 0 &&
              posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
    }
    ~SpawnSetup() {
        posix_spawnattr_destroy(&attr_);
        posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    bool ok() const { return ok_; }
    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attr() const { return &attr_; }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
    bool ok_ = true;
};

Result<pid_t> start(const std::vector<std::string>& argv, Streams streams, int exec_fd) {
    if (argv.empty()) return os_error(EINVAL);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv) {
        if (arg.find('\0') != std::string::npos) return os_error(EINVAL);
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);

    pid_t pid = 0;
    if (exec_fd < 0) {
        SpawnSetup setup(streams, -1);
        if (!setup.ok()) return os_error(ENOMEM);
        // posix_spawnp takes a name with a "/" as a path, so one call serves both forms.
        const int rc = posix_spawnp(&pid, args[0], setup.actions(), setup.attr(), args.data(), environ);
        if (rc != 0) return os_error(rc);
        return pid;
    }
    // A descriptor at or below kExecFd would be overwritten by the plumbing before it is moved.
    int source = exec_fd;
    if (source <= kExecFd) {
        source = ::fcntl(exec_fd, F_DUPFD_CLOEXEC, kExecFd + 1);
        if (source < 0) return os_error(errno);
    }
    const UniqueFd copy(source == exec_fd ? -1 : source);
    SpawnSetup setup(streams, source);
    if (!setup.ok()) return os_error(ENOMEM);
    const int rc = posix_spawn(&pid, kExecPath, setup.actions(), setup.attr(), args.data(), environ);
    if (rc != 0) return os_error(rc);
    return pid;
}

void reap(pid_t pid) {
    // The watch's source reaps the child when it ends; the callback has nothing more to do.
    g_child_watch_add(
        pid, [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
}

// One watched child: its end or the limit, whichever comes first, is told once.
struct Watch {
    Ended ended;
    guint timeout = 0;  // the limit's source, while it is pending

    void tell(std::optional<int> status) noexcept {
        if (!ended) return;
        Ended once = std::move(ended);
        ended = nullptr;
        try {
            once(status);
        } catch (...) {
            // Nothing may unwind into GLib; the caller's handler keeps its own failures.
        }
    }
};
using WatchRef = std::shared_ptr<Watch>;

void drop_ref(gpointer data) {
    delete static_cast<WatchRef*>(data);
}

}  // namespace

Result<pid_t> start_reaped(const std::vector<std::string>& argv, Streams streams) {
    auto pid = start(argv, streams, -1);
    if (pid) reap(*pid);
    return pid;
}

Result<pid_t> start_file_reaped(int file, const std::vector<std::string>& argv, Streams streams) {
    if (file < 0) return os_error(EBADF);
    auto pid = start(argv, streams, file);
    if (pid) reap(*pid);
    return pid;
}

Result<pid_t> start_watched(const std::vector<std::string>& argv, Streams streams,
                            std::chrono::milliseconds limit, Ended ended) {
    auto pid = start(argv, streams, -1);
    if (!pid) return pid;
    auto watch = std::make_shared<Watch>();
    watch->ended = std::move(ended);
    const auto ms = limit.count() < 0 ? 0u : static_cast<guint>(limit.count());
    // Each source holds the watch; whichever fires first tells, and the child watch, which
    // always reaps the child, takes the limit's source away when the child ended in time.
    watch->timeout = g_timeout_add_full(
        G_PRIORITY_DEFAULT, ms,
        [](gpointer data) -> gboolean {
            Watch& w = **static_cast<WatchRef*>(data);
            w.timeout = 0;
            w.tell(std::nullopt);
            return G_SOURCE_REMOVE;
        },
        new WatchRef(watch), drop_ref);
    g_child_watch_add_full(
        G_PRIORITY_DEFAULT, *pid,
        [](GPid child, gint status, gpointer data) {
            g_spawn_close_pid(child);
            Watch& w = **static_cast<WatchRef*>(data);
            if (w.timeout != 0) g_source_remove(std::exchange(w.timeout, 0));
            w.tell(status);
        },
        new WatchRef(watch), drop_ref);
    return pid;
}

}  // namespace kelmi::app::child
