// The device lock with real processes contending for it.
#include "shared-signin/lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <utility>
#include <vector>

#include "shared-signin/shared_dir.h"

extern char** environ;

namespace kelmi::signin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

pid_t spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    return pid;
}

int wait_exit(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A run of the lock tool to its end, with what it printed and the processor time it used. A tool
// that is still running after `limit` (a hang, far beyond any wait of the lock) is killed.
struct ToolRun {
    bool ended = false;
    std::string out;
    std::chrono::microseconds cpu{};
};

ToolRun run_tool(std::vector<std::string> args, std::chrono::seconds limit) {
    ToolRun run;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        return run;
    }
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    pollfd ready{pidfd, POLLIN, 0};
    run.ended = pidfd >= 0 && ::poll(&ready, 1, static_cast<int>(limit.count() * 1000)) == 1;
    if (!run.ended) ::kill(pid, SIGKILL);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    if (pidfd >= 0) ::close(pidfd);
    char buf[256];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        run.out.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    const auto micros = [](const timeval& tv) {
        return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
    };
    run.cpu = micros(usage.ru_utime) + micros(usage.ru_stime);
    return run;
}

// Sets the modification time of `file` (which is there) `age` before now.
void set_age(const fs::path& file, std::chrono::seconds age) {
    const auto when = std::chrono::system_clock::now() - age;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000},
                               {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// Writes a lock file as another holder would, made `age` before now.
void age_lock_file(const fs::path& file, std::chrono::seconds age) {
    std::ofstream(file) << "12345\n";
    set_age(file, age);
}

// The lock tool holding the lock in `dir` until release(): a holder in a process of its own.
class Holder {
public:
    explicit Holder(const fs::path& dir) {
        int out[2], release[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe2 failed";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, release[0], STDIN_FILENO);
        std::string tool = SIGNIN_LOCK_TOOL, hold = "hold", path = dir.string();
        char* argv[] = {tool.data(), hold.data(), path.data(), nullptr};
        EXPECT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(release[0]);
        release_ = release[1];
        char buf[8] = {};
        held_ = ::read(out[0], buf, sizeof buf) > 0;  // "held"
        ::close(out[0]);
    }
    ~Holder() { release(); }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    bool held() const { return held_; }
    // Lets the holder release the lock and end; its exit status.
    int release() {
        if (release_ < 0) return -1;
        ::close(std::exchange(release_, -1));
        return wait_exit(pid_);
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool held_ = false;
};

class Lock : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kelmi-lock-test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        dir_ = root_ / "shared";
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path root_, dir_;
};

TEST_F(Lock, EightProcessesLoseNoUpdate) {
    const fs::path counter = root_ / "counter";
    std::ofstream(counter) << "0\n";
    std::vector<pid_t> workers;
    for (int i = 0; i < 8; ++i) {
        workers.push_back(spawn({SIGNIN_LOCK_TOOL, "count", dir_.string(), counter.string(), "50"}));
    }
    for (pid_t pid : workers) EXPECT_EQ(wait_exit(pid), 0);
    long value = 0;
    std::ifstream(counter) >> value;
    EXPECT_EQ(value, 400);
    EXPECT_FALSE(fs::exists(dir_ / "device.lock"));
}

// Eight takers at once on a lock left 30 s ago, round after round: the stale file is taken over by
// one of them only. Every holder keeps the lock until all eight have made their one attempt, so
// two holders in a round are two holders at the same time.
TEST_F(Lock, EightTakersOfAStaleLockNeverHoldItTogether) {
    fs::create_directories(dir_);
    for (int round = 0; round < 200; ++round) {
        age_lock_file(dir_ / "device.lock", 30s);
        int start[2], report[2], release[2];
        ASSERT_EQ(::pipe2(start, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, start[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, report[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, release[0], 3);
        std::vector<pid_t> takers;
        for (int i = 0; i < 8; ++i) {
            std::string tool = SIGNIN_LOCK_TOOL, race = "race", dir = dir_.string();
            char* argv[] = {tool.data(), race.data(), dir.data(), nullptr};
            pid_t pid = -1;
            ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ), 0);
            takers.push_back(pid);
        }
        posix_spawn_file_actions_destroy(&actions);
        for (int fd : {start[0], report[1], release[0]}) ::close(fd);
        ::close(start[1]);  // all of them go

        FILE* answers = ::fdopen(report[0], "r");
        int held = 0, answered = 0;
        char line[32];
        while (answered < 8 && std::fgets(line, sizeof line, answers) != nullptr) {
            ++answered;
            if (std::string(line) == "held\n") ++held;
        }
        ::close(release[1]);  // the holders may go now
        for (pid_t pid : takers) EXPECT_EQ(wait_exit(pid), 0);
        std::fclose(answers);
        EXPECT_EQ(answered, 8) << "round " << round;
        EXPECT_EQ(held, 1) << "round " << round << ": holders at the same time";
        // Nothing left behind: no lock, no file moved aside.
        EXPECT_TRUE(fs::is_empty(dir_)) << "round " << round;
        if (::testing::Test::HasFailure()) break;
    }
}

// A lock file older than the stale age that cannot be removed (here a directory) is waited for like
// a held one: an attempt every 40 ms, then Timeout; not a loop that never ends.
TEST_F(Lock, AStaleLockThatCannotBeRemovedTimesOut) {
    fs::create_directories(dir_ / "device.lock");
    const auto when = std::chrono::system_clock::now() - 60s;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000},
                               {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "device.lock").c_str(), times, 0), 0);

    const auto start = Clock::now();
    const ToolRun run = run_tool({SIGNIN_LOCK_TOOL, "take", dir_.string(), "1000"}, 60s);
    const auto waited = Clock::now() - start;
    ASSERT_TRUE(run.ended) << "still trying after a minute";
    EXPECT_EQ(run.out, "timeout\n");
    EXPECT_GE(waited, 1s);
    // About 25 attempts, each a few system calls: a retry at once instead would burn the second.
    EXPECT_LT(run.cpu, 200ms) << "the waiter did not pause between its attempts";
    EXPECT_TRUE(fs::is_directory(dir_ / "device.lock"));
}

TEST_F(Lock, TakenAndReleasedLeavesNoFileAndAPrivateDirectory) {
    auto lock = lock_device(dir_ / "a" / "b", 0s);  // missing parents are made
    ASSERT_TRUE(lock) << lock.error().text();
    EXPECT_TRUE(lock->held());
    EXPECT_EQ(lock->path(), dir_ / "a" / "b" / "device.lock");
    std::string content;
    std::getline(std::ifstream(lock->path()), content);
    EXPECT_EQ(content, std::to_string(::getpid()));
    lock->release();
    EXPECT_FALSE(lock->held());
    EXPECT_FALSE(fs::exists(dir_ / "a" / "b" / "device.lock"));
    EXPECT_EQ(fs::status(dir_ / "a" / "b").permissions(), fs::perms::owner_all);
}

TEST_F(Lock, TheGuardReleasesOnceAndMovesItsHold) {
    {
        auto lock = lock_device(dir_, 0s);
        ASSERT_TRUE(lock);
        DeviceLock moved = std::move(*lock);
        EXPECT_FALSE(lock->held());
        lock->release();  // the moved-from guard removes nothing
        EXPECT_TRUE(fs::exists(dir_ / "device.lock"));
        EXPECT_TRUE(moved.held());
    }
    EXPECT_FALSE(fs::exists(dir_ / "device.lock"));  // released when the guard went

    // Released once: a file that someone else puts there afterwards stays.
    auto lock = lock_device(dir_, 0s);
    ASSERT_TRUE(lock);
    lock->release();
    std::ofstream(dir_ / "device.lock") << "1\n";
    lock->release();
    EXPECT_TRUE(fs::exists(dir_ / "device.lock"));
}

TEST_F(Lock, AStaleFileIsTakenOverAtOnceEvenWithZeroTimeout) {
    fs::create_directories(dir_);
    age_lock_file(dir_ / "device.lock", 21s);
    // One attempt, then the deadline has passed: taken only if the stale file went at once.
    auto lock = lock_device(dir_, 0s);
    ASSERT_TRUE(lock) << lock.error().text();
}

TEST_F(Lock, AFreshFileMakesTheTimeoutRunOut) {
    fs::create_directories(dir_);
    age_lock_file(dir_ / "device.lock", 10s);  // still fresh when the 3 s are over
    const auto start = Clock::now();
    auto lock = lock_device(dir_, 3s);
    const auto waited = Clock::now() - start;
    ASSERT_FALSE(lock);
    EXPECT_TRUE(lock.error().is_timeout());
    EXPECT_GE(waited, 3s);
    EXPECT_LT(waited, 4s);  // the last pause may overrun the timeout, not a second one
    EXPECT_TRUE(fs::exists(dir_ / "device.lock"));  // someone else's: left alone
}

TEST_F(Lock, AFileBecomesStaleOnlyPastTwentySeconds) {
    // 19 s old: the waiter keeps trying and takes it over once its age passes 20 s, about 1 s later.
    fs::create_directories(dir_);
    age_lock_file(dir_ / "device.lock", 19s);
    const auto start = Clock::now();
    auto lock = lock_device(dir_, 3s);
    const auto waited = Clock::now() - start;
    ASSERT_TRUE(lock);
    EXPECT_GT(waited, 900ms);
    EXPECT_LT(waited, 1900ms);  // not only once past 21 s
}

TEST_F(Lock, ZeroTimeoutMakesOneAttempt) {
    fs::create_directories(dir_);
    age_lock_file(dir_ / "device.lock", -60s);  // a time in the future is not stale
    // A second attempt would come only after a 40 ms pause; the quickest of a few runs shows none.
    auto quickest = Clock::duration::max();
    for (int i = 0; i < 5; ++i) {
        const auto start = Clock::now();
        auto lock = lock_device(dir_, 0s);
        quickest = std::min(quickest, Clock::now() - start);
        ASSERT_FALSE(lock);
        EXPECT_TRUE(lock.error().is_timeout());
    }
    EXPECT_LT(quickest, 30ms);
}

// Held by another process until this test lets it go: refused meanwhile, taken once released.
TEST_F(Lock, WaitsForAnotherProcessToRelease) {
    Holder holder(dir_);
    ASSERT_TRUE(holder.held());

    auto refused = lock_device(dir_, 200ms);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_timeout());

    auto waiter = std::async(std::launch::async, [&] { return lock_device(dir_, 30s); });
    EXPECT_EQ(holder.release(), 0);  // the holder releases and ends
    auto lock = waiter.get();
    ASSERT_TRUE(lock) << lock.error().text();
}

// A holder that outlived the stale age (a suspend, a wall clock that jumped) has lost its lock to
// a taker. Its release then leaves the taker's file alone: removing it would let a third one in
// while the taker still holds the lock.
TEST_F(Lock, AHolderWhoseLockWasTakenOverLeavesTheNewHoldersFile) {
    Holder outlived(dir_);
    ASSERT_TRUE(outlived.held());
    set_age(dir_ / "device.lock", 30s);
    auto taker = lock_device(dir_, 0s);
    ASSERT_TRUE(taker) << taker.error().text();
    struct stat taken {};
    ASSERT_EQ(::stat(taker->path().c_str(), &taken), 0);

    EXPECT_EQ(outlived.release(), 0);
    struct stat after {};
    ASSERT_EQ(::stat(taker->path().c_str(), &after), 0) << "the new holder's file was removed";
    EXPECT_EQ(after.st_ino, taken.st_ino);
    auto third = lock_device(dir_, 0s);
    ASSERT_FALSE(third) << "two holders at the same time";
    EXPECT_TRUE(third.error().is_timeout());

    taker->release();  // its own file: removed
    EXPECT_TRUE(fs::is_empty(dir_));
}

// A taker stopped while it holds the directory's file lock does not hold up a release for ever:
// the release gives up its turn and leaves its file, which goes stale as a dead holder's would.
TEST_F(Lock, AReleaseDoesNotWaitForEverForAStoppedTaker) {
    auto lock = lock_device(dir_, 0s);
    ASSERT_TRUE(lock) << lock.error().text();
    const int other = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // a description of its own
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);

    auto released = std::async(std::launch::async, [&] { lock->release(); });
    const bool ended = released.wait_for(60s) == std::future_status::ready;
    ::close(other);  // lets a release that waited for it end, so the test can end
    released.wait();
    EXPECT_TRUE(ended) << "the release waited for the directory's file lock without a bound";
    EXPECT_TRUE(fs::exists(dir_ / "device.lock")) << "removed without its turn";
}

TEST_F(Lock, ADirectoryThatCannotBeMadeIsAnIoError) {
    std::ofstream(root_ / "file") << "x";
    auto lock = lock_device(root_ / "file" / "shared", 3s);
    ASSERT_FALSE(lock);
    EXPECT_FALSE(lock.error().is_timeout());
}

// In the temporary directory another local user may have made the directory first.
TEST_F(Lock, ADirectoryThatIsALinkOrNotOursIsRefused) {
    fs::create_directories(root_ / "real");
    fs::create_directory_symlink(root_ / "real", dir_);
    auto lock = lock_device(dir_, 0s);
    ASSERT_FALSE(lock);
    EXPECT_FALSE(lock.error().is_timeout());
    EXPECT_FALSE(fs::exists(root_ / "real" / "device.lock"));

    // Named so that the last component is not the link itself, the path still leads through it.
    fs::permissions(root_ / "real", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    std::ofstream(root_ / "real" / "signed-out-at") << "1234\n";
    for (const char* tail : {"/", "//", "/.", "/./", "/.//."}) {
        const fs::path through = dir_.native() + tail;
        lock = lock_device(through, 0s);
        ASSERT_FALSE(lock) << through;
        EXPECT_FALSE(lock.error().is_timeout()) << through;
        EXPECT_EQ(read_signed_out_at(through), 0) << through;
    }
    EXPECT_FALSE(fs::exists(root_ / "real" / "device.lock"));
    EXPECT_EQ(fs::status(root_ / "real").permissions(),
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);  // not made 0700
    // A real directory named that way is fine.
    lock = lock_device(root_.native() + "/real/./", 0s);
    ASSERT_TRUE(lock) << lock.error().text();
    EXPECT_TRUE(fs::exists(root_ / "real" / "device.lock"));
    EXPECT_EQ(read_signed_out_at(root_.native() + "/real/"), 1234);
    lock->release();
    EXPECT_FALSE(fs::exists(root_ / "real" / "device.lock"));

    if (::geteuid() != 0) GTEST_SKIP() << "changing the owner needs root";
    const fs::path foreign = root_ / "foreign";
    fs::create_directories(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    lock = lock_device(foreign, 0s);
    ASSERT_FALSE(lock);
    EXPECT_FALSE(lock.error().is_timeout());
    EXPECT_FALSE(fs::exists(foreign / "device.lock"));
    EXPECT_NE(fs::status(foreign).permissions(), fs::perms::owner_all);  // not changed either
}

}  // namespace
}  // namespace kelmi::signin
