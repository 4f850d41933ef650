// The sign-in commands' pure rules, without a display: the words of failed web calls, the start-up
// outcomes, the checks a job makes before it takes the lock, and the signed-out check's bookkeeping.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/signin/handoff.h"
#include "app/signin/signin_commands.h"
#include "app/signin/watch.h"
#include "webview/application.h"
#include "webview/runtime.h"

namespace kelmi::app {
namespace {

namespace fs = std::filesystem;
using signin::NetError;
using signin::SignInError;

// Sets one environment variable for a test and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "signin-unit-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void write_marker(const fs::path& dir, const std::string& text) {
    std::ofstream(dir / "signed-out-at", std::ios::trunc) << text;
}

TEST(SignInWords, FailedWebCallsOfTheJobs) {
    const struct {
        NetError error;
        SignInError::Kind kind;
        const char* word;
    } cases[] = {
        {NetError::Rejected, SignInError::Kind::Refused, "refused"},
        {NetError::Network, SignInError::Kind::Message, "unavailable"},
        {NetError::BadReply, SignInError::Kind::Message, "bad-reply"},
    };
    for (const auto& c : cases) {
        const SignInError e = signin_error_of(c.error);
        EXPECT_EQ(e.kind(), c.kind) << c.word;
        EXPECT_EQ(e.word(), c.word);
    }
}

TEST(SignInWords, StartOutcomes) {
    const struct {
        StartOutcome outcome;
        const char* word;
    } words[] = {{StartOutcome::NoRecord, "no-record"},
                 {StartOutcome::Refused, "refused"},
                 {StartOutcome::Offline, "offline"},
                 {StartOutcome::Busy, "busy"},
                 {StartOutcome::NoVault, "no-vault"}};
    for (const auto& w : words) EXPECT_EQ(start_outcome_word(w.outcome), w.word);

    // At start only a 401 or 403 is a refusal; a server that cannot answer properly is "offline".
    EXPECT_EQ(start_outcome_of(NetError::Rejected), StartOutcome::Refused);
    EXPECT_EQ(start_outcome_of(NetError::Network), StartOutcome::Offline);
    EXPECT_EQ(start_outcome_of(NetError::BadReply), StartOutcome::Offline);
}

// A blank token or ticket is refused before the lock is taken: taking it would create the shared
// directory, so the directory must still be missing afterwards. The log line names the word.
TEST(SignInJobs, BlankTextIsRefusedWithoutTheLock) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "shared";
    const struct {
        bool mint;
        std::string text;
        const char* word;
        const char* line;
    } cases[] = {
        {true, "", "bad-token", "[kelmi-signin] mint: bad-token\n"},
        {true, " \t\r\n\u3000", "bad-token", "[kelmi-signin] mint: bad-token\n"},  // Unicode blanks too
        {false, "", "bad-ticket", "[kelmi-signin] adopt: bad-ticket\n"},
        {false, "\u00a0 \u2028", "bad-ticket", "[kelmi-signin] adopt: bad-ticket\n"},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        const SignInJobOutcome outcome =
            c.mint ? mint_shared_session(dir, c.text) : adopt_shared_ticket(dir, c.text);
        const std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), c.word);
        EXPECT_EQ(log, c.line);
        EXPECT_FALSE(fs::exists(dir)) << "the lock was taken for a blank text";
    }
}

// A held lock makes the job "busy" (after about 3 s) before any web call or secret-store call.
TEST(SignInJobs, HeldLockIsBusy) {
    TempDir tmp;
    std::ofstream(tmp.path() / "device.lock") << "1\n";
    const auto start = std::chrono::steady_clock::now();
    ::testing::internal::CaptureStderr();
    const SignInJobOutcome outcome = mint_shared_session(tmp.path(), "some-access-token");
    const std::string log = ::testing::internal::GetCapturedStderr();
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "busy");
    EXPECT_EQ(log, "[kelmi-signin] mint: busy\n");
    EXPECT_GE(waited, std::chrono::milliseconds(2900));
    EXPECT_LT(waited, std::chrono::seconds(5));
    EXPECT_TRUE(fs::exists(tmp.path() / "device.lock")) << "another holder's lock was removed";
}

// The outcome a job hands to its `then`, kept for the test to wait for.
class OutcomeSlot {
public:
    std::function<void(SignInJobOutcome)> then() {
        return [this](SignInJobOutcome outcome) {
            std::lock_guard lock(mutex_);
            outcomes_.push_back(std::move(outcome));
            arrived_.notify_all();
        };
    }
    // The first outcome; the test fails when none comes within a bound far beyond any job here.
    SignInJobOutcome wait() {
        std::unique_lock lock(mutex_);
        if (!arrived_.wait_for(lock, std::chrono::seconds(30), [&] { return !outcomes_.empty(); })) {
            ADD_FAILURE() << "no outcome";
            return Err(std::string("none"));
        }
        return outcomes_.front();
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return outcomes_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<SignInJobOutcome> outcomes_;
};

// With shared sign-in off, the forget job is not run: false at once, nothing of the shared
// directory is looked at (not even where it is), and no runtime is needed.
TEST(SignInJobs, SwitchOffForgetsNothing) {
    TempDir tmp;
    const ScopedEnv off("KELMI_SHARED_SIGNIN", " 0\n");
    const ScopedEnv dir("KELMI_SIGNIN_DIR", (tmp.path() / "shared").string());
    OutcomeSlot slot;
    ::testing::internal::CaptureStderr();
    run_signin_job(nullptr, slot.then());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(slot.count(), 1u) << "the outcome comes at once";
    const SignInJobOutcome outcome = slot.wait();
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(*outcome);
    EXPECT_FALSE(fs::exists(tmp.path() / "shared"));
}

// The job runs on the application's runtime; without one, it cannot run.
TEST(SignInJobs, NoRuntimeIsWorker) {
    TempDir tmp;
    const ScopedEnv on("KELMI_SHARED_SIGNIN", std::nullopt);
    const ScopedEnv dir("KELMI_SIGNIN_DIR", tmp.path().string());
    OutcomeSlot slot;
    run_signin_job(nullptr, slot.then());
    ASSERT_EQ(slot.count(), 1u) << "the outcome comes at once";
    EXPECT_EQ(slot.wait().error(), "worker");
}

// A job is handed over, not waited for: run_job returns while the job still waits, and the outcome
// comes from the job's own thread when it ends.
TEST(SignInJobs, HandedToTheBlockingPoolWithoutWaiting) {
    webview::TaskRuntime runtime;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> returned;
    // Should run_job wait for the job, this lets the job go after a while so the test can fail
    // instead of hanging; when run_job returns at once it does nothing.
    std::thread watchdog([&, handed = returned.get_future()]() mutable {
        if (handed.wait_for(std::chrono::seconds(10)) != std::future_status::ready) release.set_value();
    });
    OutcomeSlot slot;
    std::thread::id job_thread;
    std::thread::id then_thread;
    run_job(
        &runtime,
        [&, released]() -> SignInJobOutcome {
            job_thread = std::this_thread::get_id();
            released.wait();
            return true;
        },
        [&, then = slot.then()](SignInJobOutcome outcome) {
            then_thread = std::this_thread::get_id();
            then(std::move(outcome));
        });
    const bool waited = released.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    returned.set_value();
    watchdog.join();
    EXPECT_FALSE(waited) << "run_job waited for its job";
    EXPECT_EQ(slot.count(), 0u);
    if (!waited) release.set_value();
    const SignInJobOutcome outcome = slot.wait();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(*outcome);
    EXPECT_EQ(then_thread, job_thread);
    EXPECT_NE(then_thread, std::this_thread::get_id());
}

// "worker" whenever a job cannot give its own outcome: it throws, or the runtime is stopping and
// drops it unrun. Exactly one outcome each.
TEST(SignInJobs, AJobThatThrowsOrIsDroppedIsWorker) {
    {
        webview::TaskRuntime runtime;
        OutcomeSlot slot;
        run_job(
            &runtime, []() -> SignInJobOutcome { throw std::runtime_error("job failed"); }, slot.then());
        EXPECT_EQ(slot.wait().error(), "worker");
        ASSERT_TRUE(runtime.stop(std::chrono::seconds(5)));
        EXPECT_EQ(slot.count(), 1u);
    }
    {
        webview::TaskRuntime runtime;
        ASSERT_TRUE(runtime.stop(std::chrono::seconds(5)));
        OutcomeSlot slot;
        bool ran = false;
        run_job(
            &runtime,
            [&]() -> SignInJobOutcome {
                ran = true;
                return true;
            },
            slot.then());
        ASSERT_EQ(slot.count(), 1u) << "dropped at once";
        EXPECT_EQ(slot.wait().error(), "worker");
        EXPECT_FALSE(ran);
    }
}

// The check's bookkeeping, on a window that is gone (every window operation fails): a marker
// above the last seen value is acted on once, with one log line; equal, lower or missing markers
// are not. The answer is whether the window can be checked again: never, here.
class SignedOutCheck : public ::testing::Test {
protected:
    void SetUp() override { last_seen_signed_out_at.store(0); }

    // (result, log) of one check.
    std::pair<bool, std::string> check(const std::string& start_url = "https://app.kelmi.test/app/x") {
        ::testing::internal::CaptureStderr();
        const bool result = check_signed_out_elsewhere(gone_, start_url);
        return {result, ::testing::internal::GetCapturedStderr()};
    }

    TempDir tmp_;
    ScopedEnv dir_{"KELMI_SIGNIN_DIR", tmp_.path().string()};
    webview::Window gone_;
};

constexpr const char* kResetLine =
    "[kelmi-signin] signed out elsewhere: clearing this app's cookies and showing the sign-in wall\n";

TEST_F(SignedOutCheck, ActsOnceOnAGrowingMarker) {
    // Missing marker at start: nothing to do.
    EXPECT_EQ(check(), std::pair(false, std::string()));
    EXPECT_EQ(last_seen_signed_out_at.load(), 0);

    write_marker(tmp_.path(), "1700000000000\n");
    EXPECT_EQ(check(), std::pair(false, std::string(kResetLine)));
    EXPECT_EQ(last_seen_signed_out_at.load(), 1700000000000);
    // The same value again: already handled.
    EXPECT_EQ(check(), std::pair(false, std::string()));

    write_marker(tmp_.path(), "1700000000001\n");
    EXPECT_EQ(check(), std::pair(false, std::string(kResetLine)));
    EXPECT_EQ(last_seen_signed_out_at.load(), 1700000000001);
}

TEST_F(SignedOutCheck, ShrinkingOrDamagedMarkerIsIgnored) {
    last_seen_signed_out_at.store(500);
    for (const char* text : {"499\n", "500\n", "", "12abc\n", "-7\n"}) {
        write_marker(tmp_.path(), text);
        EXPECT_EQ(check(), std::pair(false, std::string())) << text;
        EXPECT_EQ(last_seen_signed_out_at.load(), 500) << text;
    }
    // A marker the start-up took as handled is not acted on either.
    last_seen_signed_out_at.exchange(900);
    write_marker(tmp_.path(), "900\n");
    EXPECT_EQ(check(), std::pair(false, std::string()));
}

TEST_F(SignedOutCheck, UnparsableStartAddressStillClears) {
    write_marker(tmp_.path(), "42\n");
    EXPECT_EQ(check("https://exa mple/"), std::pair(false, std::string(kResetLine)));
    EXPECT_EQ(last_seen_signed_out_at.load(), 42);
}

TEST_F(SignedOutCheck, WatcherEndsWhenTheWindowIsGone) {
    const auto start = std::chrono::steady_clock::now();
    std::thread watcher(signout_watcher_loop, gone_, std::string("https://app.kelmi.test/"));
    watcher.join();
    const auto took = std::chrono::steady_clock::now() - start;
    // One pause before the first check, and that check ends the loop.
    EXPECT_GE(took, SIGNOUT_WATCH_INTERVAL);
    EXPECT_LT(took, SIGNOUT_WATCH_INTERVAL * 2);
}

// The watcher and the focus handler checking one new marker value at the same moment: one of them
// resets, the other finds it handled. Many rounds, since the two must meet within a few
// instructions; each round's checks start together.
TEST_F(SignedOutCheck, TwoChecksOfOneMarkerResetOnce) {
    constexpr int kRounds = 5000;
    std::int64_t value = 1000;
    write_marker(tmp_.path(), std::to_string(value) + "\n");
    std::barrier round(2, [&]() noexcept {
        // Both checks of the round are done: the next sign-out.
        write_marker(tmp_.path(), std::to_string(++value) + "\n");
    });
    ::testing::internal::CaptureStderr();
    auto checker = [&] {
        for (int i = 0; i < kRounds; ++i) {
            (void)check_signed_out_elsewhere(gone_, "https://app.kelmi.test/");
            round.arrive_and_wait();
        }
    };
    std::thread a(checker), b(checker);
    a.join();
    b.join();
    const std::string log = ::testing::internal::GetCapturedStderr();
    std::size_t lines = 0;
    for (auto at = log.find(kResetLine); at != std::string::npos; at = log.find(kResetLine, at + 1)) ++lines;
    EXPECT_EQ(lines, static_cast<std::size_t>(kRounds));
    EXPECT_EQ(last_seen_signed_out_at.load(), 1000 + kRounds - 1);
}

TEST_F(SignedOutCheck, OnlyAGainedFocusChecks) {
    write_marker(tmp_.path(), "77\n");
    ::testing::internal::CaptureStderr();
    on_main_window_event(gone_, "https://app.kelmi.test/", false);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(last_seen_signed_out_at.load(), 0);
    ::testing::internal::CaptureStderr();
    on_main_window_event(gone_, "https://app.kelmi.test/", true);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), kResetLine);
    EXPECT_EQ(last_seen_signed_out_at.load(), 77);
}

}  // namespace
}  // namespace kelmi::app
