// The dispatcher: exact names, argument decoding in the table's order and types, inline replies on
// the calling thread, task replies from the runtime, and a reply for every known name.
#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/bridge/dispatch.h"
#include "app/update/update.h"
#include "webview/application.h"
#include "webview/runtime.h"

namespace kelmi::app::dispatch {
namespace {

using json = nlohmann::json;

const Command& named(std::string_view name) {
    const Command* command = find_command(name);
    if (command == nullptr) {
        ADD_FAILURE() << name << " is not a command";
        // Falls back to a command that exists, so a name that is missing marks the test as failed
        // instead of crashing it on a null pointer.
        command = find_command("tts_stop");
    }
    return *command;
}

// The arguments a decoding gave, as the type its command's body takes.
template <class Args>
const Args& args_of(const Result<Decoded, std::string>& decoded) {
    // any_cast throws on a type mismatch, so this also checks that the command decodes to Args.
    // The decoding must have succeeded, and the reference points into it, so decoded has to
    // outlive the result.
    return std::any_cast<const Args&>(decoded->args);
}

// The first flag stands for the application handle, the second for the update state; without one
// that a command needs, decoding fails on `app` or `slot`, as the cases below show.
constexpr Injections kAll{true, true};

TEST(DispatchMatch, EveryTableNameMatchesItself) {
    // The second value decides how a reply arrives: an inline body answers before handle returns,
    // a task answers from the runtime and needs one.
    const std::vector<std::pair<std::string_view, Runs>> table = {
        {"tts_stop", Runs::inline_body},
        {"tts_speak", Runs::inline_body},
        {"tts_available", Runs::inline_body},
        {"kelmi_gate_open", Runs::inline_body},
        {"kelmi_gate_show", Runs::inline_body},
        {"kelmi_app_ready", Runs::inline_body},
        {"kelmi_window_ctl", Runs::task},
        {"kelmi_open_window", Runs::task},
        {"kelmi_open_app_window", Runs::inline_body},
        {"kelmi_update_begin", Runs::inline_body},
        {"kelmi_update_chunk", Runs::inline_body},
        {"kelmi_update_install", Runs::inline_body},
        {"kelmi_signin_state", Runs::inline_body},
        {"kelmi_signin_mint", Runs::task},
        {"kelmi_signin_share", Runs::task},
        {"kelmi_signin_forget", Runs::task},
        {"kelmi_signin_forget_here", Runs::task},
    };
    for (const auto& [name, runs] : table) {
        const Command* command = find_command(name);
        ASSERT_NE(command, nullptr) << name;
        EXPECT_EQ(command->name, name);
        EXPECT_EQ(command->runs, runs) << name;
    }
}

TEST(DispatchMatch, NoFoldingTrimmingOrPrefixes) {
    using namespace std::string_view_literals;
    // The sv suffix keeps the length of each literal. "kelmi_window_ctl\0"sv has 17 characters,
    // the zero byte included, so it must not match the 16-character name; a plain C string would
    // end at the zero and match.
    for (std::string_view name :
         {"Tts_stop"sv, "TTS_STOP"sv, "tts_stop "sv, " tts_stop"sv, "tts"sv, "tts_sto"sv, "tts_stopp"sv, ""sv,
          "zoka_devtools"sv, "zoka_private_window"sv, "zoka_set_options"sv, "kelmi_gate_opem"sv,
          "kelmi_signin_forget_her"sv, "kelmi_window_ctl\0"sv, "tts_stop\n"sv, "plugin:event|listen"sv,
          "kelmi_signin_forget_here_"sv}) {
        EXPECT_EQ(find_command(name), nullptr) << '"' << name << '"';
    }
}

// ---- Decoding --------------------------------------------------------------------------------

struct DecodeCase {
    std::string_view command;
    std::string_view args;  // JSON text, parsed as the layer parses the page's
    // What is on offer besides the page's arguments; a "slot" key in the JSON cannot stand in for
    // the injected one.
    Injections injected;
    std::string_view error_part;  // empty: decodes; else a part of the failure text
};

TEST(DispatchDecode, RefusesMissingAndMistypedValuesNamingCommandAndKey) {
    // Keys are decoded in table order and the first bad one is reported, so {"lang": 5} fails on
    // the missing `text`. A total must be written as an integer: 1.0 and 1e3 parse as floating
    // point. 18446744073709551616 is 2^64, one more than a 64-bit unsigned value holds, so it
    // parses as floating point too and is refused.
    const DecodeCase cases[] = {
        {"tts_speak", R"({})", kAll, "invalid args `text` for command `tts_speak`"},
        {"tts_speak", R"({"text": null})", kAll,
         "invalid args `text` for command `tts_speak`: expected a string, got null"},
        {"tts_speak", R"({"text": 5})", kAll, "`text`"},
        {"tts_speak", R"({"lang": 5})", kAll, "`text`"},  // the first key in order fails first
        {"tts_speak", R"({"text": "hi", "lang": 5})", kAll, "`lang`"},
        {"tts_speak", R"({"text": "hi", "rate": "fast"})", kAll,
         "`rate` for command `tts_speak`: expected a number"},
        {"tts_speak", R"({"text": "hi", "rate": true})", kAll, "`rate`"},
        {"kelmi_window_ctl", R"({"width": 3})", kAll, "`op` for command `kelmi_window_ctl`"},
        {"kelmi_window_ctl", R"({"op": "size", "width": "wide"})", kAll, "`width`"},
        {"kelmi_window_ctl", R"({"op": "size", "width": 1, "height": [1]})", kAll, "`height`"},
        {"kelmi_open_window",
         R"({"url": "https://x/"})",
         {false, true},
         "`app` for command `kelmi_open_window`"},
        {"kelmi_open_window", R"({"url": 1})", kAll, "`url`"},
        {"kelmi_open_window", R"({"url": "u", "label": 7})", kAll, "`label`"},
        {"kelmi_open_window", R"({"url": "u", "title": {}})", kAll, "`title`"},
        {"kelmi_open_app_window", R"({"href": "u"})", kAll, "`url` for command `kelmi_open_app_window`"},
        {"kelmi_update_begin", R"({"filename": "a.deb", "total": -1})", kAll,
         "`total` for command `kelmi_update_begin`: expected a non-negative integer, got a negative integer"},
        {"kelmi_update_begin", R"({"filename": "a.deb", "total": 1.5})", kAll, "`total`"},
        {"kelmi_update_begin", R"({"filename": "a.deb", "total": 1.0})", kAll, "`total`"},
        {"kelmi_update_begin", R"({"filename": "a.deb", "total": 1e3})", kAll, "`total`"},
        {"kelmi_update_begin", R"({"filename": "a.deb", "total": "10"})", kAll, "`total`"},
        {"kelmi_update_begin", R"({"filename": "a.deb", "total": 18446744073709551616})", kAll, "`total`"},
        {"kelmi_update_begin", R"({"total": 5})", kAll, "`filename`"},
        // The injected state comes before the page's keys, and a page's "slot" is never read.
        {"kelmi_update_begin",
         R"({"slot": {"path": "/tmp/x"}})",
         {true, false},
         "`slot` for command `kelmi_update_begin`"},
        {"kelmi_update_chunk",
         R"({"data": "AAAA"})",
         {false, false},
         "`app` for command `kelmi_update_chunk`"},
        {"kelmi_update_chunk", R"({"data": "AAAA"})", {true, false}, "`slot`"},
        {"kelmi_update_chunk", R"({})", kAll, "`data`"},
        {"kelmi_update_install", R"({})", {false, true}, "`app`"},
        {"kelmi_update_install", R"({})", {true, false}, "`slot`"},
        {"kelmi_signin_mint", R"({"ticket": "t"})", kAll, "`access` for command `kelmi_signin_mint`"},
        {"kelmi_signin_share", R"({"access": "t"})", kAll, "`ticket` for command `kelmi_signin_share`"},
        {"kelmi_signin_share", R"([])", kAll, "`ticket`"},  // not an object: no keys at all
    };
    for (const DecodeCase& c : cases) {
        const json args = json::parse(c.args);
        const auto decoded = decode(named(c.command), args, c.injected);
        ASSERT_FALSE(decoded) << c.command << " " << c.args;
        // A part of the text is enough, so a row may give just the key name and leave the wording
        // open.
        EXPECT_NE(decoded.error().find(c.error_part), std::string::npos)
            << c.command << " " << c.args << " -> " << decoded.error();
    }
}

TEST(DispatchDecode, AcceptsWhatTheTableAllowsAndIgnoresExtraKeys) {
    // Commands that take no injected state decode with both flags false, and kelmi_update_begin
    // needs just the second. The page's "slot": null is an extra key and does no harm beside the
    // injected one.
    const DecodeCase cases[] = {
        {"tts_stop", R"({"anything": [1, 2]})", {false, false}, ""},
        {"tts_available", R"({})", {false, false}, ""},
        {"kelmi_gate_show", R"({"x": 1})", {false, false}, ""},
        {"kelmi_app_ready", R"({})", {false, false}, ""},
        {"kelmi_signin_state", R"({})", {false, false}, ""},
        {"kelmi_signin_forget", R"({})", {false, false}, ""},
        {"kelmi_signin_forget_here", R"({})", {false, false}, ""},
        {"kelmi_update_begin", R"({"filename": "a.deb", "total": 0})", {false, true}, ""},
        {"kelmi_update_install", R"({"slot": null})", kAll, ""},
    };
    for (const DecodeCase& c : cases) {
        const json args = json::parse(c.args);
        const auto decoded = decode(named(c.command), args, c.injected);
        EXPECT_TRUE(decoded) << c.command << " " << c.args << " -> " << decoded.error();
    }
}

TEST(DispatchDecode, SpeakArgumentsAndTheirDefaults) {
    struct Case {
        std::string_view args;
        std::optional<std::string> lang;
        float rate;
    };
    // Null counts as absent and gives the default rate 1.0, but an empty lang stays an empty
    // string. The rate is not limited here: -2 passes, and 1e300, beyond the largest float of
    // about 3.4e38, becomes infinity instead of an error.
    const Case cases[] = {
        {R"({"text": "salam"})", std::nullopt, 1.0f},
        {R"({"text": "salam", "lang": null, "rate": null})", std::nullopt, 1.0f},
        {R"({"text": "salam", "lang": "fa-IR", "rate": 3})", "fa-IR", 3.0f},  // an integer is a number
        {R"({"text": "salam", "lang": "", "rate": 0.5})", "", 0.5f},
        {R"({"text": "salam", "rate": -2})", std::nullopt, -2.0f},
        {R"({"text": "salam", "rate": 18446744073709551615})", std::nullopt, 18446744073709551615.0f},
        {R"({"text": "salam", "rate": 1e300})", std::nullopt, INFINITY},
        {R"({"text": "salam", "rate": -1e300})", std::nullopt, -INFINITY},
    };
    for (const Case& c : cases) {
        const json args = json::parse(c.args);
        const auto decoded = decode(named("tts_speak"), args, {});
        ASSERT_TRUE(decoded) << c.args << " -> " << decoded.error();
        const auto& speak = args_of<SpeakArgs>(decoded);
        EXPECT_EQ(speak.text.get(), "salam");
        EXPECT_EQ(speak.lang, c.lang) << c.args;
        EXPECT_EQ(speak.rate, c.rate) << c.args;
    }
}

TEST(DispatchDecode, WindowUpdateAndSignInArguments) {
    {
        // A null height means no height, the same as leaving it out, while the integer 100 arrives
        // as 100.0.
        const json args = json::parse(R"({"op": "size", "width": 100, "height": null})");
        const auto decoded = decode(named("kelmi_window_ctl"), args, {});
        ASSERT_TRUE(decoded) << decoded.error();
        const auto& ctl = args_of<WindowCtlArgs>(decoded);
        EXPECT_EQ(ctl.op.get(), "size");
        EXPECT_EQ(ctl.width, 100.0);
        EXPECT_FALSE(ctl.height);
    }
    {
        const json args = json::parse(
            R"({"url": "https://a/", "width": 640.5, "height": 480, "label": "private-x", "title": ""})");
        const auto decoded = decode(named("kelmi_open_window"), args, kAll);
        ASSERT_TRUE(decoded) << decoded.error();
        const auto& open = args_of<OpenWindowArgs>(decoded);
        EXPECT_EQ(open.url.get(), "https://a/");
        EXPECT_EQ(open.width, 640.5);
        EXPECT_EQ(open.height, 480.0);
        EXPECT_EQ(open.label, "private-x");
        // The optional title is given but empty, and must arrive as "" rather than as absent.
        EXPECT_EQ(open.title, "");
    }
    // Absent and null both mean that no total was given, which differs from a total of 0.
    // 18446744073709551615 is the largest value that fits in 64 unsigned bits.
    for (const auto& [text, total] : std::vector<std::pair<std::string, std::optional<std::uint64_t>>>{
             {R"({"filename": "a.deb"})", std::nullopt},
             {R"({"filename": "a.deb", "total": null})", std::nullopt},
             {R"({"filename": "a.deb", "total": 0})", 0},
             {R"({"filename": "a.deb", "total": 18446744073709551615})", UINT64_MAX}}) {
        const json args = json::parse(text);
        const auto decoded = decode(named("kelmi_update_begin"), args, kAll);
        ASSERT_TRUE(decoded) << text << " -> " << decoded.error();
        EXPECT_EQ(args_of<UpdateBeginArgs>(decoded).filename.get(), "a.deb");
        EXPECT_EQ(args_of<UpdateBeginArgs>(decoded).total, total) << text;
    }
    {
        // A programmatic non-negative integer is as good as a parsed one.
        json args = {{"filename", "a.deb"}, {"total", static_cast<std::int64_t>(7)}};
        // The JSON library stores this 7 as a signed integer, whereas a parsed 7 is unsigned, so
        // the decoder has to accept a signed value that is not negative.
        const auto decoded = decode(named("kelmi_update_begin"), args, kAll);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(args_of<UpdateBeginArgs>(decoded).total, 7u);
    }
    {
        // ticket is not a key of this command and is ignored, so the single text argument comes
        // from access.
        const json args = json::parse(R"({"access": "  token  ", "ticket": "ignored"})");
        const auto decoded = decode(named("kelmi_signin_mint"), args, {});
        ASSERT_TRUE(decoded);
        EXPECT_EQ(args_of<TextArg>(decoded).value.get(), "  token  ");  // as given, not trimmed
    }
}

TEST(DispatchDecode, FailureTextsNeverCarryTheValue) {
    // The array makes access the wrong type, with a marker inside that would show up if the
    // failure text printed the value.
    const json args = json::parse(R"({"access": ["secret-access-token"]})");
    const auto decoded = decode(named("kelmi_signin_mint"), args, {});
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().find("secret-access-token"), std::string::npos) << decoded.error();
    EXPECT_NE(decoded.error().find("got an array"), std::string::npos) << decoded.error();
}

// ---- Replies ---------------------------------------------------------------------------------

// One reply, with the thread it came from.
class Sink {
public:
    // The lambda holds a bare pointer to this sink, so the sink must outlive the responder and the
    // call that carries it.
    webview::Responder responder() {
        return webview::Responder::to_sink([this](Result<json, std::string> reply) {
            std::lock_guard lock(mutex_);
            reply_.emplace(std::move(reply));
            thread_ = std::this_thread::get_id();
            // Counted apart from the stored reply, since a second reply would overwrite the first
            // and otherwise go unnoticed.
            ++count_;
            ready_.notify_all();
        });
    }
    bool wait() {
        std::unique_lock lock(mutex_);
        // The predicate covers a reply that came before the wait began as well as false wake-ups.
        // After ten seconds without one the result is false, so a lost reply fails the test
        // instead of hanging it.
        return ready_.wait_for(lock, std::chrono::seconds(10), [&] { return reply_.has_value(); });
    }
    // Does not wait, which is how a test shows that a reply was already there when handle
    // returned.
    bool has_reply() {
        std::lock_guard lock(mutex_);
        return reply_.has_value();
    }
    Result<json, std::string> reply() {
        std::lock_guard lock(mutex_);
        // There must be a reply already, since an empty optional may not be dereferenced. A copy
        // is returned, so the caller holds no reference once the lock is gone.
        return *reply_;
    }
    std::thread::id thread() {
        std::lock_guard lock(mutex_);
        return thread_;
    }
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    // Guards the reply, the thread and the count, which a runtime thread may write while the test
    // thread reads.
    std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<Result<json, std::string>> reply_;
    std::thread::id thread_;
    int count_ = 0;
};

// The default-constructed Window stands for a window that is gone, which is why the gate and ready
// commands refuse such a call.
webview::Invocation call_of(std::string name, json args, Sink& sink) {
    return webview::Invocation{std::move(name), std::move(args), webview::Window{}, sink.responder(), {}};
}

TEST(DispatchReply, UnknownNamesAreNotHandledAndNotAnswered) {
    for (const char* name : {"zoka_devtools", "zoka_private_window", "zoka_set_options", "Tts_stop",
                             "tts_stop ", "tts", "kelmi_nothing"}) {
        // Declared outside the inner block, because the call sends its last reply into the sink
        // when the block ends.
        Sink sink;
        {
            auto call = call_of(name, json::object(), sink);
            EXPECT_FALSE(handle(call, {})) << name;
            // Checked while the call still lives: its end produces a reply of its own, which would
            // hide the difference.
            EXPECT_FALSE(sink.has_reply()) << name;
        }
        // The layer answers those itself; the dropped call then says "no reply".
        ASSERT_TRUE(sink.has_reply());
        EXPECT_EQ(sink.reply().error(), webview::kNoReply);
    }
}

TEST(DispatchReply, InlineCommandsReplyOnTheCallingThreadBeforeReturning) {
    struct Case {
        std::string name;
        json args;
        std::string error;
    };
    // No application handle, runtime or update state is passed, so each row ends in a refusal with
    // an exact text. kelmi_update_chunk lacks both the handle and the state, and reports the
    // handle because it comes first.
    const std::vector<Case> cases = {
        {"tts_speak", json::object(), "invalid args `text` for command `tts_speak`: missing required key"},
        {"tts_speak",
         {{"text", "hi"}, {"rate", "fast"}},
         "invalid args `rate` for command `tts_speak`: expected a number, got a string"},
        {"kelmi_update_begin",
         {{"filename", "a.deb"}},
         "invalid args `slot` for command `kelmi_update_begin`: the update state is not managed"},
        {"kelmi_update_chunk",
         {{"data", ""}},
         "invalid args `app` for command `kelmi_update_chunk`: no application handle"},
        // A call whose window is gone is not the application's own page.
        {"kelmi_gate_open", json::object(), "gate: not the application's own page"},
        {"kelmi_gate_show", json::object(), "gate: not the application's own page"},
        {"kelmi_app_ready", json::object(), "ready: not the application's own page"},
    };
    for (const Case& c : cases) {
        Sink sink;
        auto call = call_of(c.name, c.args, sink);
        EXPECT_TRUE(handle(call, {})) << c.name;
        // Checked without waiting and with the call still alive, so the reply must have been sent
        // inside handle.
        ASSERT_TRUE(sink.has_reply()) << c.name;
        EXPECT_EQ(sink.count(), 1);
        EXPECT_EQ(sink.thread(), std::this_thread::get_id());
        ASSERT_FALSE(sink.reply()) << c.name;
        EXPECT_EQ(sink.reply().error(), c.error);
    }
}

TEST(DispatchReply, TaskCommandsAreDecodedAndAnsweredOnTheRuntime) {
    webview::TaskRuntime runtime;
    struct Case {
        std::string name;
        json args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"kelmi_window_ctl",
         {{"width", 5}},
         "invalid args `op` for command `kelmi_window_ctl`: missing required key"},
        {"kelmi_open_window",
         {{"url", "https://x/"}},
         "invalid args `app` for command `kelmi_open_window`: no application handle"},
        {"kelmi_signin_mint",
         {{"access", 12}},
         "invalid args `access` for command `kelmi_signin_mint`: expected a string, got an integer"},
        {"kelmi_signin_share", json::object(),
         "invalid args `ticket` for command `kelmi_signin_share`: missing required key"},
    };
    for (const Case& c : cases) {
        Sink sink;
        auto call = call_of(c.name, c.args, sink);
        // The runtime goes in the middle; the other two pointers stay null, so kelmi_open_window
        // fails on `app`.
        EXPECT_TRUE(handle(call, {nullptr, &runtime, nullptr})) << c.name;
        // The reply comes from another thread, so it may be read just after this wait has
        // succeeded.
        ASSERT_TRUE(sink.wait()) << c.name;
        // Even a decoding failure must come from the runtime, not from the thread that called
        // handle.
        EXPECT_NE(sink.thread(), std::this_thread::get_id()) << c.name;
        EXPECT_EQ(sink.count(), 1);
        ASSERT_FALSE(sink.reply());
        EXPECT_EQ(sink.reply().error(), c.error);
    }
}

TEST(DispatchReply, TaskCommandsWithoutARuntimeAreRefusedAtOnce) {
    Sink sink;
    // This command takes no arguments, so the refusal cannot come from decoding.
    auto call = call_of("kelmi_signin_forget", json::object(), sink);
    // Still true, as the name is known; false would leave the answer to the layer.
    EXPECT_TRUE(handle(call, {}));
    ASSERT_TRUE(sink.has_reply());
    EXPECT_EQ(sink.reply().error(), "command `kelmi_signin_forget` failed: no task runtime");
}

}  // namespace
}  // namespace kelmi::app::dispatch
