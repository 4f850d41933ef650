// Speech commands against a recorder standing in for spd-say (and for which) first on PATH.
#include "app/speech/speech.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>

#include "stand_in.h"

namespace kelmi::app {
namespace {

using test::ProgramRun;
using test::StandIns;

const ProgramRun kWhich{"which", {"spd-say"}};
const ProgramRun kCancel{"spd-say", {"-C"}};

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
    const auto reply = tts_speak("Hello there", "fa-IR", 1.5f);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_TRUE(reply->is_null());
    EXPECT_EQ(tools.wait_for_runs(3),
              (std::vector<ProgramRun>{
                  kWhich, kCancel, {"spd-say", {"-r", "50", "-l", "fa", "--", "Hello there"}}}));
}

TEST_F(Speech, LanguageArgumentOnlyWhenGiven) {
    ASSERT_TRUE(tts_speak("one", std::nullopt, 1.0f));
    tools.wait_for_runs(3);  // the speaking run is not waited for: let it record before the next
    ASSERT_TRUE(tts_speak("two", "", 0.5f));
    const auto runs = tools.wait_for_runs(6);
    ASSERT_EQ(runs.size(), 6u);
    EXPECT_EQ(runs[2], (ProgramRun{"spd-say", {"-r", "0", "--", "one"}}));
    EXPECT_EQ(runs[5], (ProgramRun{"spd-say", {"-r", "-50", "-l", "", "--", "two"}}));
}

TEST_F(Speech, TextLooksLikeAnOptionStaysText) {
    ASSERT_TRUE(tts_speak("-e", std::nullopt, 1.0f));
    const auto runs = tools.wait_for_runs(3);
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[2], (ProgramRun{"spd-say", {"-r", "0", "--", "-e"}}));
}

TEST_F(Speech, KeepsTheFirst400CharactersUntrimmed) {
    // 500 scalar values of one to four bytes; characters 399 and 400 are blanks.
    const std::string first = "  " + repeat("\xC3\xBC", 196) + repeat("\xE3\x81\x82", 100) +
                              repeat("\xF0\x9F\x99\x82", 100) + "\n ";
    const std::string text = first + repeat("x", 100);
    ASSERT_TRUE(tts_speak(text, std::nullopt, 1.0f));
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
        const auto reply = tts_speak(text, "en", 1.0f);
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_TRUE(reply->is_null());
    }
    EXPECT_EQ(tools.runs(), std::vector<ProgramRun>(std::size(blanks), kWhich));
}

TEST_F(Speech, ZeroWidthSpaceIsNotBlank) {
    ASSERT_TRUE(tts_speak("\xE2\x80\x8B", std::nullopt, 1.0f));
    EXPECT_EQ(tools.wait_for_runs(3).size(), 3u);
}

TEST_F(Speech, SpeakingIsNotWaitedForButIsReaped) {
    test::ScopedEnv slow("KELMI_TEST_SPEAK_SECONDS", "1");
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(tts_speak("slow words", std::nullopt, 1.0f));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(800));
    EXPECT_EQ(tools.wait_for_runs(3).size(), 3u);
    EXPECT_TRUE(test::reaped_within(std::chrono::seconds(5)));
    EXPECT_EQ(test::child_processes(true), 0);
}

TEST_F(Speech, StopCancels) {
    const auto reply = tts_stop();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->is_null());
    EXPECT_EQ(tools.runs(), (std::vector<ProgramRun>{kWhich, kCancel}));
}

TEST_F(Speech, StartFailureIsTheSystemText) {
    // Executable for `which`, but no program the kernel can run.
    std::ofstream(tools.root() / "bin" / "spd-say", std::ios::trunc) << "\x7f"
                                                                        "BAD";
    const auto reply = tts_speak("words", std::nullopt, 1.0f);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Exec format error");
}

TEST_F(Speech, TextWithNulCannotBePassed) {
    const auto reply = tts_speak(std::string("a\0b", 3), std::nullopt, 1.0f);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Invalid argument");
}

TEST(SpeechAbsent, NoBackend) {
    StandIns tools;
    tools.add("which");
    const auto speak = tts_speak("words", "en", 1.0f);
    ASSERT_FALSE(speak);
    EXPECT_EQ(speak.error(), "no tts backend");
    const auto blank = tts_speak("   ", "en", 1.0f);  // the backend is asked before the text
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error(), "no tts backend");
    const auto stop = tts_stop();
    ASSERT_TRUE(stop);
    EXPECT_TRUE(stop->is_null());
    EXPECT_EQ(tools.runs(), (std::vector<ProgramRun>{kWhich, kWhich, kWhich}));
}

TEST(SpeechAvailabilityCache, AbsentAtFirstAskStaysAbsentWhileSpeakFindsIt) {
    StandIns tools;
    tools.add("which");
    SpeechAvailability cache;
    EXPECT_FALSE(cache.available());
    tools.add("spd-say");
    EXPECT_FALSE(cache.available());
    EXPECT_EQ(tools.runs(), std::vector<ProgramRun>{kWhich});  // the second answer ran nothing

    ASSERT_TRUE(tts_speak("now", std::nullopt, 1.0f));
    ASSERT_TRUE(tts_stop());
    EXPECT_EQ(tools.wait_for_runs(6).size(), 6u);
}

TEST(SpeechAvailabilityCache, PresentAtFirstAskIsKept) {
    StandIns tools;
    tools.add("which");
    tools.add("spd-say");
    SpeechAvailability cache;
    EXPECT_TRUE(cache.available());
    std::filesystem::remove(tools.root() / "bin" / "spd-say");
    EXPECT_TRUE(cache.available());
    EXPECT_EQ(tools.runs(), std::vector<ProgramRun>{kWhich});
}

// The command keeps one answer for the whole process; no other test here calls it.
TEST(SpeechAvailabilityCommand, AnswersTheFirstProbeForTheProcess) {
    StandIns tools;
    const auto first = tts_available();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, nlohmann::json(false));
    tools.add("spd-say");
    EXPECT_EQ(*tts_available(), nlohmann::json(false));
}

}  // namespace
}  // namespace kelmi::app
