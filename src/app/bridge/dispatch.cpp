#include "app/bridge/dispatch.h"

#include <cfloat>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <utility>

#include "app/bridge/own_page.h"
#include "app/signin/signin_commands.h"
#include "app/speech/speech.h"
#include "app/update/update.h"
#include "app/windows/window_commands.h"
#include "webview/application.h"

namespace kelmi::app {

namespace dispatch {

namespace {

using json = nlohmann::json;

struct Entry {
    std::string_view name;
    Command command;
};

// Candidates of one name length, in the order they are compared.
template <std::size_t N>
std::optional<Match> pick(std::string_view name, const Entry (&candidates)[N]) {
    for (const Entry& entry : candidates) {
        if (name == entry.name) return Match{entry.command, entry.name};
    }
    return std::nullopt;
}

constexpr Entry kLength8[] = {{"tts_stop", Command::tts_stop}};
constexpr Entry kLength9[] = {{"tts_speak", Command::tts_speak}};
constexpr Entry kLength13[] = {{"tts_available", Command::tts_available}};
constexpr Entry kLength15[] = {{"kelmi_gate_open", Command::gate_open},
                               {"kelmi_gate_show", Command::gate_open},
                               {"kelmi_app_ready", Command::app_ready}};
constexpr Entry kLength16[] = {{"kelmi_window_ctl", Command::window_ctl}};
constexpr Entry kLength17[] = {{"kelmi_open_window", Command::open_window},
                               {"kelmi_signin_mint", Command::signin_mint}};
constexpr Entry kLength18[] = {{"kelmi_update_begin", Command::update_begin},
                               {"kelmi_update_chunk", Command::update_chunk},
                               {"kelmi_signin_share", Command::signin_share},
                               {"kelmi_signin_state", Command::signin_state}};
constexpr Entry kLength19[] = {{"kelmi_signin_forget", Command::signin_forget}};
constexpr Entry kLength20[] = {{"kelmi_update_install", Command::update_install}};
constexpr Entry kLength21[] = {{"kelmi_open_app_window", Command::open_app_window}};
constexpr Entry kLength24[] = {{"kelmi_signin_forget_here", Command::signin_forget_here}};

// The JSON type of a value as the page would read it in an error text; never the value itself,
// which may be long or a secret.
std::string_view kind_of(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return "a boolean";
        case json::value_t::string:
            return "a string";
        case json::value_t::array:
            return "an array";
        case json::value_t::object:
            return "an object";
        case json::value_t::number_unsigned:
            return "a non-negative integer";
        case json::value_t::number_integer:
            return value.get<std::int64_t>() < 0 ? "a negative integer" : "an integer";
        case json::value_t::number_float:
            return "a number with a fraction or an exponent";
        default:
            return "an unknown value";
    }
}

Err<std::string> invalid(const Match& match, std::string_view key, std::string_view why) {
    std::string text = "invalid args `";
    text.append(key).append("` for command `").append(match.name).append("`: ").append(why);
    return Err(std::move(text));
}

Err<std::string> wrong_type(const Match& match, std::string_view key, std::string_view expected,
                            const json& value) {
    std::string why = "expected ";
    why.append(expected).append(", got ").append(kind_of(value));
    return invalid(match, key, why);
}

// The value of `args` under `key`, or null when there is none.
const json* lookup(const json& args, std::string_view key) {
    if (!args.is_object()) return nullptr;
    const auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

// Decoding of one call: each reader stops at the first failure and keeps its text.
class Reader {
public:
    Reader(const Match& match, const json& args) : match_(match), args_(args) {}

    bool ok() const { return !error_; }
    std::string take_error() { return std::move(*error_); }

    void need(bool available, std::string_view what, std::string_view missing) {
        if (ok() && !available) error_ = invalid(match_, what, missing).error;
    }

    // A required text; refers into the argument object.
    const std::string& text(std::string_view key) {
        static const std::string none;
        if (!ok()) return none;
        const json* value = present(key);
        if (value == nullptr) {
            error_ = invalid(match_, key, "missing required key").error;
            return none;
        }
        if (!value->is_string()) {
            error_ = wrong_type(match_, key, "a string", *value).error;
            return none;
        }
        return value->get_ref<const std::string&>();
    }

    std::optional<std::string> optional_text(std::string_view key) {
        const json* value = optional(key);
        if (value == nullptr) return std::nullopt;
        if (!value->is_string()) {
            error_ = wrong_type(match_, key, "a string", *value).error;
            return std::nullopt;
        }
        return value->get<std::string>();
    }

    std::optional<double> optional_number(std::string_view key) {
        const json* value = optional(key);
        if (value == nullptr) return std::nullopt;
        if (!value->is_number()) {
            error_ = wrong_type(match_, key, "a number", *value).error;
            return std::nullopt;
        }
        return value->get<double>();
    }

    // Any JSON number, narrowed to a 32-bit float (beyond its range: infinity of that sign).
    std::optional<float> optional_float(std::string_view key) {
        const auto number = optional_number(key);
        if (!number) return std::nullopt;
        if (*number > static_cast<double>(FLT_MAX)) return std::numeric_limits<float>::infinity();
        if (*number < -static_cast<double>(FLT_MAX)) return -std::numeric_limits<float>::infinity();
        return static_cast<float>(*number);
    }

    // Only a non-negative integer: -1, 1.5 and 1.0 are refused.
    std::optional<std::uint64_t> optional_unsigned(std::string_view key) {
        const json* value = optional(key);
        if (value == nullptr) return std::nullopt;
        if (value->is_number_unsigned()) return value->get<std::uint64_t>();
        if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
            return static_cast<std::uint64_t>(value->get<std::int64_t>());
        }
        error_ = wrong_type(match_, key, "a non-negative integer", *value).error;
        return std::nullopt;
    }

private:
    const json* present(std::string_view key) const { return lookup(args_, key); }
    // An optional key that is missing or null leaves its argument absent.
    const json* optional(std::string_view key) const {
        if (!ok()) return nullptr;
        const json* value = lookup(args_, key);
        return (value == nullptr || value->is_null()) ? nullptr : value;
    }

    const Match& match_;
    const json& args_;
    std::optional<std::string> error_;
};

constexpr std::string_view kNoApplication = "no application handle";
constexpr std::string_view kNoUpdateState = "the update state is not managed";

template <class T>
Result<Args, std::string> finish(Reader& reader, T&& args) {
    if (!reader.ok()) return Err(reader.take_error());
    return Args(std::forward<T>(args));
}

void send(webview::Responder& responder, Reply reply) {
    if (reply) {
        responder.resolve(*reply);
    } else {
        responder.reject(std::move(reply).error());
    }
}

json null_value() {
    return json(nullptr);
}

// The speech commands answer later, on the main loop, when the programs they run have ended.
ReplyTo reply_later(webview::Responder responder) {
    return [responder = std::move(responder)](Reply reply) mutable { send(responder, std::move(reply)); };
}

// The reply, or nothing when the body answers through the responder itself (the speech commands,
// and the sign-in jobs, which reply from the blocking pool when they end).
std::optional<Reply> run(const Match& match, webview::Invocation& call, const Host& host) {
    auto decoded = decode(match, call.args, Injections{host.app != nullptr, host.slot != nullptr});
    if (!decoded) return Err(std::move(decoded).error());
    Args& args = *decoded;
    webview::Window& window = call.window;
    switch (match.command) {
        case Command::tts_stop:
            tts_stop(reply_later(call.responder));
            return std::nullopt;
        case Command::tts_speak: {
            auto& a = std::get<SpeakArgs>(args);
            tts_speak(a.text.get(), a.lang, a.rate, reply_later(call.responder));
            return std::nullopt;
        }
        case Command::tts_available:
            tts_available(reply_later(call.responder));
            return std::nullopt;
        case Command::gate_open:
            return kelmi_gate_open(window, call.caller);
        case Command::app_ready:
            return kelmi_app_ready(window, call.caller);
        case Command::window_ctl: {
            auto& a = std::get<WindowCtlArgs>(args);
            return kelmi_window_ctl(window, a.op, a.width, a.height);
        }
        case Command::open_window: {
            auto& a = std::get<OpenWindowArgs>(args);
            return kelmi_open_window(*host.app, a.url, a.width, a.height, a.label, a.title);
        }
        case Command::open_app_window:
            return kelmi_open_app_window(std::get<UrlArgs>(args).url);
        case Command::update_begin: {
            auto& a = std::get<UpdateBeginArgs>(args);
            return kelmi_update_begin(*host.slot, a.filename, a.total);
        }
        case Command::update_chunk:
            return kelmi_update_chunk(*host.app, *host.slot, std::get<UpdateChunkArgs>(args).data);
        case Command::update_install:
            return kelmi_update_install(*host.app, *host.slot);
        case Command::signin_state:
            return kelmi_signin_state(window, call.caller);
        case Command::signin_mint:
            kelmi_signin_mint(*host.runtime, window, call.caller, std::get<TokenArgs>(args).value,
                              call.responder);
            return std::nullopt;
        case Command::signin_share:
            kelmi_signin_share(*host.runtime, window, call.caller, std::get<TokenArgs>(args).value,
                               call.responder);
            return std::nullopt;
        case Command::signin_forget:
            kelmi_signin_forget(*host.runtime, call.responder);
            return std::nullopt;
        case Command::signin_forget_here:
            kelmi_signin_forget_here(*host.runtime, window, call.caller, call.responder);
            return std::nullopt;
    }
    return null_value();
}

// Decodes, runs and replies. No exception leaves: the page gets a failure text instead, and
// nothing unwinds into the layer's C callbacks or the runtime.
void execute(const Match& match, webview::Invocation& call, const Host& host) noexcept {
    try {
        if (auto reply = run(match, call, host)) send(call.responder, std::move(*reply));
    } catch (...) {
        try {
            call.responder.reject(
                std::string("command `").append(match.name).append("` failed: internal error"));
        } catch (...) {
            // Nothing more can be said; the dropped responder rejects the call with "no reply".
        }
    }
}

}  // namespace

std::optional<Match> match_command(std::string_view name) {
    switch (name.size()) {
        case 8:
            return pick(name, kLength8);
        case 9:
            return pick(name, kLength9);
        case 13:
            return pick(name, kLength13);
        case 15:
            return pick(name, kLength15);
        case 16:
            return pick(name, kLength16);
        case 17:
            return pick(name, kLength17);
        case 18:
            return pick(name, kLength18);
        case 19:
            return pick(name, kLength19);
        case 20:
            return pick(name, kLength20);
        case 21:
            return pick(name, kLength21);
        case 24:
            return pick(name, kLength24);
        default:
            return std::nullopt;
    }
}

bool runs_as_task(Command command) {
    switch (command) {
        case Command::window_ctl:
        case Command::open_window:
        case Command::signin_mint:
        case Command::signin_share:
        case Command::signin_forget:
        case Command::signin_forget_here:
            return true;
        default:
            return false;
    }
}

Result<Args, std::string> decode(const Match& match, const json& args, const Injections& injected) {
    Reader r(match, args);
    switch (match.command) {
        case Command::tts_speak: {
            const std::string& text = r.text("text");
            auto lang = r.optional_text("lang");
            auto rate = r.optional_float("rate");
            return finish(r, SpeakArgs{text, std::move(lang), rate.value_or(1.0f)});
        }
        case Command::window_ctl: {
            const std::string& op = r.text("op");
            auto width = r.optional_number("width");
            auto height = r.optional_number("height");
            return finish(r, WindowCtlArgs{op, width, height});
        }
        case Command::open_window: {
            r.need(injected.application, "app", kNoApplication);
            const std::string& url = r.text("url");
            auto width = r.optional_number("width");
            auto height = r.optional_number("height");
            auto label = r.optional_text("label");
            auto title = r.optional_text("title");
            return finish(r, OpenWindowArgs{url, width, height, std::move(label), std::move(title)});
        }
        case Command::open_app_window: {
            const std::string& url = r.text("url");
            return finish(r, UrlArgs{url});
        }
        case Command::update_begin: {
            r.need(injected.update_state, "slot", kNoUpdateState);
            const std::string& filename = r.text("filename");
            auto total = r.optional_unsigned("total");
            return finish(r, UpdateBeginArgs{filename, total});
        }
        case Command::update_chunk: {
            r.need(injected.application, "app", kNoApplication);
            r.need(injected.update_state, "slot", kNoUpdateState);
            const std::string& data = r.text("data");
            return finish(r, UpdateChunkArgs{data});
        }
        case Command::update_install:
            r.need(injected.application, "app", kNoApplication);
            r.need(injected.update_state, "slot", kNoUpdateState);
            return finish(r, NoArgs{});
        case Command::signin_mint: {
            const std::string& access = r.text("access");
            return finish(r, TokenArgs{access});
        }
        case Command::signin_share: {
            const std::string& ticket = r.text("ticket");
            return finish(r, TokenArgs{ticket});
        }
        case Command::tts_stop:
        case Command::tts_available:
        case Command::gate_open:
        case Command::app_ready:
        case Command::signin_state:
        case Command::signin_forget:
        case Command::signin_forget_here:
            return Args(NoArgs{});
    }
    return Args(NoArgs{});
}

bool handle(webview::Invocation& call, const Host& host) {
    const auto match = match_command(call.command);
    if (!match) return false;
    if (!runs_as_task(match->command)) {
        execute(*match, call, host);
        return true;
    }
    if (host.runtime == nullptr) {
        call.responder.reject(
            std::string("command `").append(match->name).append("` failed: no task runtime"));
        return true;
    }
    try {
        host.runtime->spawn(
            [match = *match, call = std::move(call), host]() mutable { execute(match, call, host); });
    } catch (...) {
        // The task was not taken; its copy of the call is gone with it, and the layer rejects a
        // call whose last responder goes unanswered.
    }
    return true;
}

}  // namespace dispatch

bool invoke_dispatch(webview::Invocation& call) {
    webview::Application* app = call.app;
    dispatch::Host host;
    if (app != nullptr) {
        host.app = app;
        host.runtime = &app->runtime();
        host.slot = app->state<UpdateDownload>();
    }
    return dispatch::handle(call, host);
}

}  // namespace kelmi::app
