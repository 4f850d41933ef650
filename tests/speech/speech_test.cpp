// Speech commands against a recorder standing in for spd-say (and for which) first on PATH.
#include "app/speech/speech.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <optional>

#include "stand_in.h"

namespace kelmi::app {
namespace {

using test::Hang;
using test::ProgramRun;
using test::ScopedEnv;
using test::StandIns;

const ProgramRun kWhich{"which", {"spd-say"}};
const ProgramRun kCancel{"spd-say", {"-C"}};

// A reply still to come: the command's answer, once GLib's default main context has run it.
class Pending {
public:
    ReplyTo to() {
        return [this](Reply reply) { reply_ = std::move(reply); };
    }
    bool answered() const { return reply_.has_value(); }
    // Runs the main context until the answer is there.
    const Reply& wait() {
        EXPECT_TRUE(test::run_loop_until([this] { return answered(); })) << "no answer";
        if (!reply_) reply_ = Reply(make_err("no answer"));
        return *reply_;
    }

private:
    std::optional<Reply> reply_;
};

// A cancel bound that no test reaches: a hung "-C" lasts until the test releases it.
constexpr std::chrono::milliseconds kFarOff = std::chrono::hours(1);

Reply speak(std::string_view text, const std::optional<std::string>& lang, float rate,
            std::chrono::milliseconds cancel_limit = kCancelLimit) {
    Pending pending;
    tts_speak(text, lang, rate, pending.to(), cancel_limit);
    return pending.wait();
}

Reply stop(std::chrono::milliseconds cancel_limit = kCancelLimit) {
    Pending pending;
    tts_stop(pending.to(), cancel_limit);
    return pending.wait();
}

bool ask(SpeechAvailability& cache) {
    std::optional<bool> got;
    cache.available([&got](bool there) { got = there; });
    EXPECT_TRUE(test::run_loop_until([&got] { return got.has_value(); })) << "no answer";
    return got.value_or(false);
}

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

struct RateCase {
    float rate;
    const char* arg;
};

TEST(SpeechArgs, RateRunsFromMinus90To100) {
    const RateCase cases[] = {
        {1.0f, "0"},
        {0.5f, "-50"},
        {1.5f, "50"},
        {0.0f, "-90"},
        {5.0f, "100"},
        {0.1f, "-90"},
        {2.0f, "100"},
        {-3.0f, "-90"},
        {1.15f, "15"},
        {0.95f, "-5"},
        // exactly half way: away from zero, not to even
        {1.125f, "13"},
        {0.875f, "-13"},
        {1.005f, "0"},
        {std::numeric_limits<float>::infinity(), "100"},
        {-std::numeric_limits<float>::infinity(), "-90"},
        {std::numeric_limits<float>::quiet_NaN(), "0"},
    };
    for (const auto& c : cases) EXPECT_EQ(speech_rate_arg(c.rate), c.arg) << "rate " << c.rate;
}

TEST(SpeechArgs, LanguageIsThePartBeforeTheFirstSeparator) {
    const std::pair<const char*, const char*> cases[] = {
        {"fa-IR", "fa"}, {"pt_BR", "pt"}, {"en", "en"},         {"", ""},
        {"-IR", ""},     {"_x", ""},      {"zh_Hant-TW", "zh"},
    };
    for (const auto& [lang, arg] : cases) EXPECT_EQ(speech_lang_arg(lang), arg) << "lang " << lang;
}

class Speech : public ::testing::Test {
protected:
    void SetUp() override {
        tools.add("which");
        tools.add("spd-say");
    }
    StandIns tools;
};

TEST_F(Speech, CancelsThenSpeaksWithRateLanguageAndText) {
    const auto reply = speak("Hello there", "fa-IR", 1.5f);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_TRUE(reply->is_null());
    EXPECT_EQ(tools.wait_for_runs(3),
              (std::vector<ProgramRun>{
                  kWhich, kCancel, {"spd-say", {"-r", "50", "-l", "fa", "--", "Hello there"}}}));
}

TEST_F(Speech, LanguageArgumentOnlyWhenGiven) {
    ASSERT_TRUE(speak("one", std::nullopt, 1.0f));
    tools.wait_for_runs(3);  // the speaking run is not waited for: let it record before the next
    ASSERT_TRUE(speak("two", "", 0.5f));
    const auto runs = tools.wait_for_runs(6);
    ASSERT_EQ(runs.size(), 6u);
    EXPECT_EQ(runs[2], (ProgramRun{"spd-say", {"-r", "0", "--", "one"}}));
    EXPECT_EQ(runs[5], (ProgramRun{"spd-say", {"-r", "-50", "-l", "", "--", "two"}}));
}

TEST_F(Speech, TextLooksLikeAnOptionStaysText) {
    ASSERT_TRUE(speak("-e", std::nullopt, 1.0f));
    const auto runs = tools.wait_for_runs(3);
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[2], (ProgramRun{"spd-say", {"-r", "0", "--", "-e"}}));
}

TEST_F(Speech, KeepsTheFirst400CharactersUntrimmed) {
    // 500 scalar values of one to four bytes; characters 399 and 400 are blanks.
    const std::string first = "  " + repeat("\xC3\xBC", 196) + repeat("\xE3\x81\x82", 100) +
                              repeat("\xF0\x9F\x99\x82", 100) + "\n ";
    const std::string text = first + repeat("x", 100);
    ASSERT_TRUE(speak(text, std::nullopt, 1.0f));
    const auto runs = tools.wait_for_runs(3);
    ASSERT_EQ(runs.size(), 3u);
    ASSERT_EQ(runs[2].args.size(), 4u);
    EXPECT_EQ(runs[2].args[3], first);
}

TEST_F(Speech, BlankTextRunsNothingAfterTheBackendCheck) {
    const std::string blanks[] = {
        "", " \t\r\n\v\f",
        "\xC2\xA0\xE3\x80\x80\xE2\x80\xA8\xE2\x80\xA9\xC2\x85\xE2\x80\x83",  // NBSP, ideographic, separators
        repeat(" ", 400) + "x",  // the visible character is past the limit
    };
    for (const auto& text : blanks) {
        const auto reply = speak(text, "en", 1.0f);
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_TRUE(reply->is_null());
    }
    EXPECT_EQ(tools.runs(), std::vector<ProgramRun>(std::size(blanks), kWhich));
}

TEST_F(Speech, ZeroWidthSpaceIsNotBlank) {
    ASSERT_TRUE(speak("\xE2\x80\x8B", std::nullopt, 1.0f));
    EXPECT_EQ(tools.wait_for_runs(3).size(), 3u);
}

TEST_F(Speech, SpeakingIsNotWaitedForButIsReaped) {
    Hang speaking(tools.root());  // the speaking run lasts until released
    ScopedEnv hang("KELMI_TEST_HANG_SPEAK", speaking.path().string());
    const auto reply = speak("slow words", std::nullopt, 1.0f);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(tools.wait_for_runs(3).size(), 3u);
    EXPECT_EQ(test::child_processes(false), 1);  // answered while it still speaks
    speaking.release();
    EXPECT_TRUE(test::all_reaped());
    EXPECT_EQ(test::child_processes(true), 0);
}

TEST_F(Speech, StopCancels) {
    const auto reply = stop();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->is_null());
    EXPECT_EQ(tools.runs(), (std::vector<ProgramRun>{kWhich, kCancel}));
}

// A speech tool whose "-C" does not end: the commands return at once and never hold up the main
// loop, and a stop called meanwhile runs only after the speak has answered. The bound is far off,
// so the speak goes on when the test lets the "-C" end (the bound itself is the next test's).
TEST_F(Speech, HungCancelHoldsUpNothingAndKeepsTheOrder) {
    Hang cancel(tools.root());
    ScopedEnv hang("KELMI_TEST_HANG_CANCEL", cancel.path().string());
    const ProgramRun speech{"spd-say", {"-r", "0", "--", "words"}};

    std::optional<Reply> spoken;
    std::vector<ProgramRun> runs_when_spoken;
    Pending stopped;
    bool stopped_when_spoken = false;
    tts_speak(
        "words", std::nullopt, 1.0f,
        [&](Reply reply) {
            runs_when_spoken = tools.runs();
            stopped_when_spoken = stopped.answered();
            spoken = std::move(reply);
        },
        kFarOff);
    tts_stop(stopped.to(), kFarOff);
    EXPECT_FALSE(spoken);  // the calls returned without waiting
    EXPECT_EQ(tools.wait_for_runs(2), (std::vector<ProgramRun>{kWhich, kCancel}));

    // The main loop keeps running meanwhile: a probe of its own is answered while the hung "-C"
    // is still going, and nothing of the stop has run.
    SpeechAvailability cache;
    EXPECT_TRUE(ask(cache));
    EXPECT_FALSE(spoken);
    EXPECT_FALSE(stopped.answered());
    EXPECT_EQ(tools.runs(), (std::vector<ProgramRun>{kWhich, kCancel, kWhich}));
    EXPECT_EQ(test::child_processes(false), 1);

    cancel.release();  // the "-C" ends: the speak goes on, then the stop
    ASSERT_TRUE(test::run_loop_until([&] { return spoken.has_value(); }));
    ASSERT_TRUE(*spoken) << spoken->error();
    EXPECT_FALSE(stopped_when_spoken);
    // Nothing of the stop had run when the speak answered: its runs come after the speech.
    ASSERT_GE(runs_when_spoken.size(), 3u);
    EXPECT_EQ(std::vector<ProgramRun>(runs_when_spoken.begin(), runs_when_spoken.begin() + 3),
              (std::vector<ProgramRun>{kWhich, kCancel, kWhich}));
    if (runs_when_spoken.size() > 3) {
        EXPECT_EQ(std::vector<ProgramRun>(runs_when_spoken.begin() + 3, runs_when_spoken.end()),
                  std::vector<ProgramRun>{speech});
    }

    const auto& stop_reply = stopped.wait();
    ASSERT_TRUE(stop_reply) << stop_reply.error();
    EXPECT_TRUE(stop_reply->is_null());
    const auto runs = tools.wait_for_runs(6);
    ASSERT_EQ(runs.size(), 6u);
    const std::vector<ProgramRun> last{speech, kWhich, kCancel};
    // The speech records itself while the stop starts its own runs: in either order.
    EXPECT_TRUE(std::is_permutation(runs.begin() + 3, runs.end(), last.begin()))
        << ::testing::PrintToString(runs);
    EXPECT_TRUE(test::all_reaped());
}

// A "-C" that outlasts its bound is left to end when it will: the speak goes on once the bound has
// passed and says its words, and a stop answers once its own bound has passed.
TEST_F(Speech, HungCancelIsLeftAfterItsBound) {
    Hang cancel(tools.root());
    ScopedEnv hang("KELMI_TEST_HANG_CANCEL", cancel.path().string());
    constexpr std::chrono::milliseconds bound{300};

    const auto said = speak("words", std::nullopt, 1.0f, bound);
    ASSERT_TRUE(said) << said.error();
    EXPECT_TRUE(said->is_null());
    EXPECT_EQ(tools.wait_for_runs(3),
              (std::vector<ProgramRun>{kWhich, kCancel, {"spd-say", {"-r", "0", "--", "words"}}}));

    const auto stopped = stop(bound);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_TRUE(stopped->is_null());
    const auto runs = tools.wait_for_runs(5);
    ASSERT_EQ(runs.size(), 5u);
    EXPECT_EQ(std::vector<ProgramRun>(runs.begin() + 3, runs.end()),
              (std::vector<ProgramRun>{kWhich, kCancel}));

    cancel.release();  // the two late "-C" end, and are reaped
    EXPECT_TRUE(test::all_reaped());
    EXPECT_EQ(test::child_processes(true), 0);
}

TEST_F(Speech, StartFailureIsTheSystemText) {
    // Executable for `which`, but no program the kernel can run.
    std::ofstream(tools.root() / "bin" / "spd-say", std::ios::trunc) << "\x7f"
                                                                        "BAD";
    const auto reply = speak("words", std::nullopt, 1.0f);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Exec format error");
}

TEST_F(Speech, TextWithNulCannotBePassed) {
    const auto reply = speak(std::string("a\0b", 3), std::nullopt, 1.0f);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Invalid argument");
}

TEST(SpeechAbsent, NoBackend) {
    StandIns tools;
    tools.add("which");
    const auto said = speak("words", "en", 1.0f);
    ASSERT_FALSE(said);
    EXPECT_EQ(said.error(), "no tts backend");
    const auto blank = speak("   ", "en", 1.0f);  // the backend is asked before the text
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error(), "no tts backend");
    const auto stopped = stop();
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(stopped->is_null());
    EXPECT_EQ(tools.runs(), (std::vector<ProgramRun>{kWhich, kWhich, kWhich}));
}

TEST(SpeechAvailabilityCache, AbsentAtFirstAskStaysAbsentWhileSpeakFindsIt) {
    StandIns tools;
    tools.add("which");
    SpeechAvailability cache;
    EXPECT_FALSE(ask(cache));
    tools.add("spd-say");
    EXPECT_FALSE(ask(cache));
    EXPECT_EQ(tools.runs(), std::vector<ProgramRun>{kWhich});  // the second answer ran nothing

    ASSERT_TRUE(speak("now", std::nullopt, 1.0f));
    ASSERT_TRUE(stop());
    EXPECT_EQ(tools.wait_for_runs(6).size(), 6u);
}

TEST(SpeechAvailabilityCache, PresentAtFirstAskIsKept) {
    StandIns tools;
    tools.add("which");
    tools.add("spd-say");
    SpeechAvailability cache;
    EXPECT_TRUE(ask(cache));
    std::filesystem::remove(tools.root() / "bin" / "spd-say");
    EXPECT_TRUE(ask(cache));
    EXPECT_EQ(tools.runs(), std::vector<ProgramRun>{kWhich});
}

TEST(SpeechAvailabilityCache, QuestionsDuringTheFirstProbeShareIt) {
    StandIns tools;
    tools.add("which");
    tools.add("spd-say");
    SpeechAvailability cache;
    std::vector<bool> answers;
    for (int i = 0; i < 3; ++i) cache.available([&answers](bool there) { answers.push_back(there); });
    EXPECT_TRUE(test::run_loop_until([&] { return answers.size() == 3; }));
    EXPECT_EQ(answers, std::vector<bool>(3, true));
    EXPECT_TRUE(test::all_reaped());
    EXPECT_EQ(tools.runs(), std::vector<ProgramRun>{kWhich});
}

// The command keeps one answer for the whole process; no other test here calls it.
TEST(SpeechAvailabilityCommand, AnswersTheFirstProbeForTheProcess) {
    StandIns tools;
    Pending first;
    tts_available(first.to());
    ASSERT_TRUE(first.wait());
    EXPECT_EQ(*first.wait(), nlohmann::json(false));
    tools.add("spd-say");
    Pending second;
    tts_available(second.to());
    EXPECT_TRUE(second.answered());  // from the cache, at once
    EXPECT_EQ(*second.wait(), nlohmann::json(false));
}

}  // namespace
}  // namespace kelmi::app
