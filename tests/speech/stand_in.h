#pragma once
// A private PATH for one test: a folder holding the real `which` and, on request, recorders
// (recorder.sh) standing in for spd-say, which or xdg-open; the runs they record; and the
// zombie children of this process.
#include <glib.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#ifndef KELMI_RECORDER_SCRIPT
#error "KELMI_RECORDER_SCRIPT must name tests/speech/recorder.sh"
#endif

namespace kelmi::test {

// How long a test waits for an event it expects before it gives up: far beyond what the event
// takes even on a loaded machine, since a passing test never waits it out.
inline constexpr std::chrono::seconds kEventLimit{60};

// Runs GLib's default main context (where children are reaped and their ends told) until
// `done()` holds, for at most `limit`; whether it held.
inline bool run_loop_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kEventLimit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    // A tick, so that a wait with nothing else to wake it still sees the deadline and `done`.
    const guint tick = g_timeout_add(
        10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool held = done();
    while (!held && std::chrono::steady_clock::now() < until) {
        g_main_context_iteration(nullptr, TRUE);
        held = done();
    }
    g_source_remove(tick);
    return held;
}

struct ProgramRun {
    std::string program;
    std::vector<std::string> args;
    bool operator==(const ProgramRun&) const = default;
};

inline void PrintTo(const ProgramRun& run, std::ostream* os) {
    *os << run.program;
    for (const auto& arg : run.args) *os << " [" << arg << "]";
}

// Sets an environment variable for the life of the object, then puts back what was there.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A fresh folder under the build's temporary area, removed at the end.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kelmi-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        // Tests chown and chmod things; give them back before removing.
        for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (::lchown(it->path().c_str(), ::geteuid(), ::getegid()) != 0) continue;
        }
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class StandIns {
public:
    StandIns()
        : bin_(dir_.path() / "bin"),
          log_(dir_.path() / "runs.log"),
          path_env_("PATH", bin_.string()),
          log_env_("KELMI_TEST_RUN_LOG", log_.string()) {
        std::filesystem::create_directory(bin_);
        std::filesystem::create_symlink("/usr/bin/which", bin_ / "which");
        std::ofstream(log_).flush();
    }

    // Puts a recorder first on PATH under `name` ("which" records, then does the real work).
    void add(const std::string& name) {
        std::error_code ec;
        std::filesystem::remove(bin_ / name, ec);
        std::filesystem::copy_file(KELMI_RECORDER_SCRIPT, bin_ / name);
        std::filesystem::permissions(bin_ / name, std::filesystem::perms(0755));
    }

    // Every recorded run, in order.
    std::vector<ProgramRun> runs() const {
        std::ifstream in(log_, std::ios::binary);
        const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<ProgramRun> out;
        std::size_t pos = 0;
        while (pos < data.size()) {
            const std::size_t eol = data.find('\n', pos);
            if (eol == std::string::npos) break;
            std::istringstream head(data.substr(pos, eol - pos));
            ProgramRun run;
            std::size_t argc = 0;
            head >> run.program >> argc;
            pos = eol + 1;
            for (std::size_t i = 0; i < argc; ++i) {
                const std::size_t end = data.find('\0', pos);
                if (end == std::string::npos) return out;  // a run still writing
                run.args.push_back(data.substr(pos, end - pos));
                pos = end + 1;
            }
            out.push_back(std::move(run));
        }
        return out;
    }

    // The runs, once there are at least `count` of them (or after kEventLimit), running GLib's
    // default main context meanwhile so that runs started from its callbacks happen.
    std::vector<ProgramRun> wait_for_runs(std::size_t count) const {
        std::vector<ProgramRun> got;
        run_loop_until([&] {
            got = runs();
            return got.size() >= count;
        });
        return got;
    }

    const std::filesystem::path& root() const { return dir_.path(); }

private:
    TempDir dir_;
    std::filesystem::path bin_;
    std::filesystem::path log_;
    ScopedEnv path_env_;
    ScopedEnv log_env_;
};

// Children of this process: all of them, or only those that ended and were not reaped.
inline int child_processes(bool zombies_only) {
    int count = 0;
    const std::string self = std::to_string(::getpid());
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...; comm may hold blanks, so read after the last ")".
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid == self && (!zombies_only || state == "Z")) ++count;
    }
    return count;
}

// Runs GLib's default main context until every child of ours has ended and been reaped (or
// kEventLimit has passed); whether they were.
inline bool all_reaped() {
    return run_loop_until([] { return child_processes(false) == 0; });
}

// A FIFO that the stand-ins' runs wait on (KELMI_TEST_HANG_CANCEL, KELMI_TEST_HANG_SPEAK): every
// run that reads it lasts until release(), and later runs do not wait at all. Released at the
// end of its life at the latest.
class Hang {
public:
    explicit Hang(const std::filesystem::path& folder) : path_(folder / "hang") {
        if (::mkfifo(path_.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo failed";
    }
    ~Hang() { release(); }
    Hang(const Hang&) = delete;
    Hang& operator=(const Hang&) = delete;

    const std::filesystem::path& path() const { return path_; }

    void release() {
        if (released_) return;
        released_ = true;
        // Held for writing, every reader that opened the FIFO (now or until the swap) gets its
        // end of file when this closes; a plain empty file under the name lets later ones
        // through at once.
        const int writer = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
        const auto plain = path_.string() + ".plain";
        std::ofstream(plain).flush();
        std::filesystem::rename(plain, path_);
        if (writer >= 0) ::close(writer);
    }

private:
    std::filesystem::path path_;
    bool released_ = false;
};

}  // namespace kelmi::test
