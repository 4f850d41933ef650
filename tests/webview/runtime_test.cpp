// The task runtime, the responder's one-reply rule and the main-loop hop, without a display.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <future>
#include <latch>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "webview/application.h"
#include "webview/internal.h"
#include "webview/runtime.h"

namespace kelmi::webview {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(TaskRuntime, RunsTasksAndSurvivesTheirExceptions) {
    TaskRuntime runtime;
    std::promise<void> ran;
    testing::internal::CaptureStderr();
    runtime.spawn([] { throw std::runtime_error("task broke"); });
    runtime.spawn([] { throw 42; });
    runtime.spawn([&] { ran.set_value(); });
    ASSERT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(runtime.stop(30s));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("task: uncaught exception: task broke\n"), std::string::npos) << err;
    EXPECT_NE(err.find("task: uncaught exception\n"), std::string::npos) << err;
}

TEST(TaskRuntime, BlockingJobsCarryResultsAndExceptions) {
    TaskRuntime runtime;
    auto value = runtime.spawn_blocking([] { return std::string("done"); });
    auto failure = runtime.spawn_blocking([]() -> int { throw std::runtime_error("job broke"); });
    auto nothing = runtime.spawn_blocking([] {});
    EXPECT_EQ(value.get(), "done");
    EXPECT_THROW(failure.get(), std::runtime_error);
    EXPECT_NO_THROW(nothing.get());
}

// Jobs nobody waits for: one that throws is reported and the pool goes on; one submitted after
// the stop is destroyed unrun, so what it holds (a reply still owed) answers for it.
TEST(TaskRuntime, SubmittedBlockingJobsRunOrGoUnrun) {
    TaskRuntime runtime;
    std::promise<void> ran;
    testing::internal::CaptureStderr();
    runtime.submit_blocking([] { throw std::runtime_error("job broke"); });
    runtime.submit_blocking([&] { ran.set_value(); });
    ASSERT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(runtime.stop(30s));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("blocking job: uncaught exception: job broke\n"), std::string::npos) << err;

    auto held = std::make_shared<int>(0);
    bool late_ran = false;
    runtime.submit_blocking([held, &late_ran] { late_ran = true; });
    EXPECT_EQ(held.use_count(), 1);  // gone at once, not kept for a thread
    EXPECT_FALSE(late_ran);
}

TEST(TaskRuntime, BlockingPoolGrowsToSixteenJobsAtOnce) {
    TaskRuntime runtime;
    // Every job waits for all sixteen: only a pool that runs them side by side finishes.
    std::atomic<int> arrived{0};
    std::vector<std::future<bool>> jobs;
    for (int i = 0; i < 16; ++i) {
        jobs.push_back(runtime.spawn_blocking([&] {
            ++arrived;
            const auto end = std::chrono::steady_clock::now() + 30s;
            while (arrived < 16 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
            return arrived == 16;
        }));
    }
    for (auto& job : jobs) {
        ASSERT_EQ(job.wait_for(60s), std::future_status::ready);
        EXPECT_TRUE(job.get());
    }
    // A task awaiting a blocking job: the shape of every sign-in command.
    std::promise<int> answer;
    runtime.spawn([&] { answer.set_value(runtime.spawn_blocking([] { return 7; }).get()); });
    EXPECT_EQ(answer.get_future().get(), 7);
}

TEST(TaskRuntime, StopIsBoundedAndDropsQueuedWork) {
    auto runtime = std::make_unique<TaskRuntime>();
    std::atomic<bool> release{false};
    std::atomic<bool> late_ran{false};
    // One job blocks far longer than the grace; the queue behind the busy task threads is dropped.
    std::latch stuck_running(1);
    auto stuck = runtime->spawn_blocking([&] {
        stuck_running.count_down();
        while (!release) std::this_thread::sleep_for(5ms);
    });
    stuck_running.wait();  // a job still queued would be dropped, not left behind
    std::latch busy(4);
    for (int i = 0; i < 4; ++i) {
        runtime->spawn([&] {
            busy.count_down();
            std::this_thread::sleep_for(100ms);
        });
    }
    busy.wait();
    runtime->spawn([&] { late_ran = true; });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(runtime->stop(300ms));                        // the stuck job is left behind
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // it is released only afterwards
    auto after = runtime->spawn_blocking([] { return 1; });
    EXPECT_THROW(after.get(), std::future_error);  // dropped: a broken promise, never a hang
    runtime.reset();                               // returns at once: stop() already answered
    release = true;
    stuck.wait();
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(late_ran);
}

TEST(Responder, FirstReplyWinsAndDropRejectsWithNoReply) {
    struct Case {
        const char* name;
        std::function<void(Responder&)> act;
        std::vector<std::string> expected;  // "ok:<json>" or "err:<text>"
    };
    const Case cases[] = {
        {"resolve",
         [](Responder& r) {
             r.resolve(json{{"a", 1}});
         },
         {R"(ok:{"a":1})"}},
        {"reject", [](Responder& r) { r.reject("bad"); }, {"err:bad"}},
        {"resolve twice then reject",
         [](Responder& r) {
             r.resolve(1);
             r.resolve(2);
             r.reject("late");
         },
         {"ok:1"}},
        {"reject then resolve",
         [](Responder& r) {
             r.reject("first");
             r.resolve(true);
         },
         {"err:first"}},
        {"a copy replies",
         [](Responder& r) {
             Responder copy = r;
             copy.resolve(nullptr);
             r.reject("late");
         },
         {"ok:null"}},
        {"dropped", [](Responder&) {}, {"err:no reply"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> got;
        {
            Responder r = Responder::to_sink([&](Result<json, std::string> reply) {
                got.push_back(reply ? "ok:" + reply->dump() : "err:" + reply.error());
            });
            c.act(r);
            EXPECT_TRUE(r.replied() || got.empty());
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST(Responder, ThreadsRacingToReplySendExactlyOne) {
    for (int round = 0; round < 50; ++round) {
        std::atomic<int> replies{0};
        {
            Responder r = Responder::to_sink([&](Result<json, std::string>) { ++replies; });
            std::barrier start(8);
            std::vector<std::thread> threads;
            for (int i = 0; i < 8; ++i) {
                threads.emplace_back([&, i, copy = r]() mutable {
                    start.arrive_and_wait();
                    if (i % 2) {
                        copy.resolve(i);
                    } else {
                        copy.reject("t" + std::to_string(i));
                    }
                });
            }
            for (auto& t : threads) t.join();
        }
        ASSERT_EQ(replies, 1) << "round " << round;
    }
}

// Without any application in the process (these tests never create one).
TEST(Window, AnEmptyHandleIsGoneOnAnyThread) {
    std::thread worker([] {
        EXPECT_FALSE(Application::on_main_thread());
        Window gone;
        EXPECT_FALSE(gone.alive());
        EXPECT_EQ(gone.label(), "");
        const Error window_gone(Failure::window_gone);
        EXPECT_EQ(gone.navigate("kelmi-app://localhost/").error(), window_gone);
        EXPECT_EQ(gone.clear_browsing_data().error(), window_gone);
        std::optional<Outcome> cleared;
        gone.clear_browsing_data_then([&](Outcome outcome) { cleared = std::move(outcome); });
        ASSERT_TRUE(cleared) << "the outcome comes at once";
        EXPECT_EQ(cleared->error(), window_gone);
        EXPECT_EQ(gone.current_url().error(), window_gone);
    });
    worker.join();
}

// Pages and logs see these words: they are the layer's failure texts, byte for byte.
TEST(Error, EachKindHasItsWords) {
    const std::pair<Error, std::string_view> cases[] = {
        {Failure::window_gone, "window gone"},
        {Failure::main_loop_gone, "main loop not running"},
        {Failure::no_address, "the window has no address yet"},
        {Failure::invalid_size, "invalid window size"},
        {Failure::no_monitor, "no monitor to center on"},
        {Failure::empty_label, "window label must not be empty"},
        {Error(Failure::label_taken, "kelmi-game"), "a window labelled kelmi-game already exists"},
        {Failure::no_key, "no randomness for the window's key"},
        {Failure::invalid_event_name, "invalid event name"},
        {Failure::payload_not_json, "payload is not valid JSON"},
        {Failure::application_exists, "an application already exists in this process"},
        {Failure::bad_icon, "default icon: the pixels do not match its size"},
        {Failure::no_display, "cannot open the display"},
        {Failure::already_ran, "the application has already run"},
        {Error(Failure::setup, "invalid start address"), "invalid start address"},
        {Error(Failure::engine, "Operation was cancelled"), "Operation was cancelled"},
    };
    for (const auto& [error, words] : cases) {
        EXPECT_EQ(error_text(error), words);
        std::ostringstream out;
        out << error;
        EXPECT_EQ(out.str(), words);
    }
}

TEST(AssetUrl, BuildsAddressesOfTheScheme) {
    EXPECT_EQ(asset_url("/index.html"), "kelmi-app://localhost/index.html");
    EXPECT_EQ(asset_url("index.html"), "kelmi-app://localhost/index.html");
    EXPECT_EQ(asset_url(""), "kelmi-app://localhost/");
}

// Event names: ASCII letters and digits, "-", "/", ":" and "_"; nothing else, whatever the byte.
TEST(EventName, LettersDigitsAndFourMarks) {
    struct Case {
        std::string_view name;
        bool valid;
    };
    using namespace std::string_view_literals;
    const Case cases[] = {
        {"a", true},
        {"signin:changed", true},
        {"kelmi/window-state_2", true},
        {"AZaz09-/:_", true},
        {"", false},
        {"no spaces", false},
        {"a.b", false},
        // The neighbours of each class in ASCII.
        {"@", false},
        {"[", false},
        {"`", false},
        {"{", false},
        {".", false},
        {";", false},
        {"a\0b"sv, false},
        {"caf\xC3\xA9", false},  // é: bytes above 0x7F are in no class
        {"\xFF", false},
    };
    for (const Case& c : cases) EXPECT_EQ(detail::valid_event_name(c.name), c.valid) << c.name;
}

}  // namespace
}  // namespace kelmi::webview
