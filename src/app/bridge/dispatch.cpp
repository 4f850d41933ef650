#include "app/bridge/dispatch.h"

#include <any>
#include <cfloat>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "app/bridge/own_page.h"
#include "app/signin/signin_commands.h"
#include "app/speech/speech.h"
#include "app/update/update.h"
#include "app/windows/window_commands.h"
#include "webview/application.h"

namespace kelmi::app {

namespace dispatch {

using json = nlohmann::json;

namespace {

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

Err<std::string> invalid(const Command& command, std::string_view key, std::string_view why) {
    std::string text = "invalid args `";
    text.append(key).append("` for command `").append(command.name).append("`: ").append(why);
    return Err(std::move(text));
}

Err<std::string> wrong_type(const Command& command, std::string_view key, std::string_view expected,
                            const json& value) {
    std::string why = "expected ";
    why.append(expected).append(", got ").append(kind_of(value));
    return invalid(command, key, why);
}

// The value of `args` under `key`, or null when there is none.
const json* lookup(const json& args, std::string_view key) {
    if (!args.is_object()) return nullptr;
    const auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

}  // namespace

// Decoding of one call, for the table's decoders: each read stops at the first failure and keeps
// its text; after that, reads give empty values and the row's body does not run.
class Reader {
public:
    Reader(const Command& command, const json& args, const Injections& injected)
        : command_(command), args_(args), injected_(injected) {}

    bool ok() const { return !error_; }
    std::string take_error() { return std::move(*error_); }

    // Whether the host can supply an injected value; the body takes the value from the host.
    void need_application() { need(injected_.application, "app", "no application handle"); }
    void need_update_state() { need(injected_.update_state, "slot", "the update state is not managed"); }

    // A required text; refers into the argument object.
    const std::string& text(std::string_view key) {
        static const std::string none;
        if (!ok()) return none;
        const json* value = present(key);
        if (value == nullptr) {
            error_ = invalid(command_, key, "missing required key").error;
            return none;
        }
        if (!value->is_string()) {
            error_ = wrong_type(command_, key, "a string", *value).error;
            return none;
        }
        return value->get_ref<const std::string&>();
    }

    std::optional<std::string> optional_text(std::string_view key) {
        const json* value = optional(key);
        if (value == nullptr) return std::nullopt;
        if (!value->is_string()) {
            error_ = wrong_type(command_, key, "a string", *value).error;
            return std::nullopt;
        }
        return value->get<std::string>();
    }

    std::optional<double> optional_number(std::string_view key) {
        const json* value = optional(key);
        if (value == nullptr) return std::nullopt;
        if (!value->is_number()) {
            error_ = wrong_type(command_, key, "a number", *value).error;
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
        error_ = wrong_type(command_, key, "a non-negative integer", *value).error;
        return std::nullopt;
    }

private:
    void need(bool available, std::string_view what, std::string_view missing) {
        if (ok() && !available) error_ = invalid(command_, what, missing).error;
    }
    const json* present(std::string_view key) const { return lookup(args_, key); }
    // An optional key that is missing or null leaves its argument absent.
    const json* optional(std::string_view key) const {
        if (!ok()) return nullptr;
        const json* value = lookup(args_, key);
        return (value == nullptr || value->is_null()) ? nullptr : value;
    }

    const Command& command_;
    const json& args_;
    const Injections& injected_;
    std::optional<std::string> error_;
};

namespace {

using webview::Invocation;

void send(webview::Responder& responder, Reply reply) {
    if (reply) {
        responder.resolve(*reply);
    } else {
        responder.reject(std::move(reply).error());
    }
}

// The speech commands answer later, on the main loop, when the programs they run have ended.
ReplyTo reply_later(webview::Responder responder) {
    return [responder = std::move(responder)](Reply reply) mutable { send(responder, std::move(reply)); };
}

// A row from its decoder and body, two captureless lambdas: the arguments pass between them as
// std::any, and the body takes them as the type its decoder gives.
template <class Decoder, class Body>
constexpr Command command(std::string_view name, Runs runs, Decoder, Body) {
    using Args = decltype(Decoder{}(std::declval<Reader&>()));
    return Command{name, runs, [](Reader& reader) { return std::any(Decoder{}(reader)); },
                   [](Invocation& call, const Host& host, std::any& args) -> Answer {
                       return Body{}(call, host, std::any_cast<Args&>(args));
                   }};
}

constexpr auto no_args = [](Reader&) { return NoArgs{}; };

constexpr auto gate_open = [](Invocation& call, const Host&, const NoArgs&) -> Answer {
    return kelmi_gate_open(call.window, call.caller);
};

// The commands, in the order names are compared. A decoder reads its keys in the order written:
// the fields of a braced initialiser are read from left to right, and after the first failure
// the reader looks at nothing more.
constexpr Command kCommands[] = {
    command("tts_stop", Runs::inline_body, no_args,
            [](Invocation& call, const Host&, const NoArgs&) -> Answer {
                tts_stop(reply_later(call.responder), speech_cancel_limit());
                return std::nullopt;
            }),
    command(
        "tts_speak", Runs::inline_body,
        [](Reader& r) {
            return SpeakArgs{r.text("text"), r.optional_text("lang"),
                             r.optional_float("rate").value_or(1.0f)};
        },
        [](Invocation& call, const Host&, const SpeakArgs& a) -> Answer {
            tts_speak(a.text.get(), a.lang, a.rate, reply_later(call.responder), speech_cancel_limit());
            return std::nullopt;
        }),
    command("tts_available", Runs::inline_body, no_args,
            [](Invocation& call, const Host&, const NoArgs&) -> Answer {
                tts_available(reply_later(call.responder));
                return std::nullopt;
            }),
    command("kelmi_gate_open", Runs::inline_body, no_args, gate_open),
    command("kelmi_gate_show", Runs::inline_body, no_args, gate_open),
    command("kelmi_app_ready", Runs::inline_body, no_args,
            [](Invocation& call, const Host&, const NoArgs&) -> Answer {
                return kelmi_app_ready(call.window, call.caller);
            }),
    command(
        "kelmi_window_ctl", Runs::task,
        [](Reader& r) {
            return WindowCtlArgs{r.text("op"), r.optional_number("width"), r.optional_number("height")};
        },
        [](Invocation& call, const Host&, const WindowCtlArgs& a) -> Answer {
            return kelmi_window_ctl(call.window, a.op, a.width, a.height);
        }),
    command(
        "kelmi_open_window", Runs::task,
        [](Reader& r) {
            r.need_application();
            return OpenWindowArgs{r.text("url"), r.optional_number("width"), r.optional_number("height"),
                                  r.optional_text("label"), r.optional_text("title")};
        },
        [](Invocation&, const Host& host, const OpenWindowArgs& a) -> Answer {
            return kelmi_open_window(*host.app, a.url, a.width, a.height, a.label, a.title);
        }),
    command(
        "kelmi_open_app_window", Runs::inline_body, [](Reader& r) { return TextArg{r.text("url")}; },
        [](Invocation&, const Host&, const TextArg& a) -> Answer { return kelmi_open_app_window(a.value); }),
    command(
        "kelmi_update_begin", Runs::inline_body,
        [](Reader& r) {
            r.need_update_state();
            return UpdateBeginArgs{r.text("filename"), r.optional_unsigned("total")};
        },
        [](Invocation&, const Host& host, const UpdateBeginArgs& a) -> Answer {
            return kelmi_update_begin(*host.slot, a.filename, a.total);
        }),
    command(
        "kelmi_update_chunk", Runs::inline_body,
        [](Reader& r) {
            r.need_application();
            r.need_update_state();
            return TextArg{r.text("data")};
        },
        [](Invocation&, const Host& host, const TextArg& a) -> Answer {
            return kelmi_update_chunk(*host.app, *host.slot, a.value);
        }),
    command(
        "kelmi_update_install", Runs::inline_body,
        [](Reader& r) {
            r.need_application();
            r.need_update_state();
            return NoArgs{};
        },
        [](Invocation&, const Host& host, const NoArgs&) -> Answer {
            return kelmi_update_install(*host.app, *host.slot);
        }),
    command("kelmi_signin_state", Runs::inline_body, no_args,
            [](Invocation& call, const Host&, const NoArgs&) -> Answer {
                return kelmi_signin_state(call.window, call.caller);
            }),
    command(
        "kelmi_signin_mint", Runs::task, [](Reader& r) { return TextArg{r.text("access")}; },
        [](Invocation& call, const Host& host, const TextArg& a) -> Answer {
            kelmi_signin_mint(*host.runtime, call.window, call.caller, a.value, call.responder);
            return std::nullopt;
        }),
    command(
        "kelmi_signin_share", Runs::task, [](Reader& r) { return TextArg{r.text("ticket")}; },
        [](Invocation& call, const Host& host, const TextArg& a) -> Answer {
            kelmi_signin_share(*host.runtime, call.window, call.caller, a.value, call.responder);
            return std::nullopt;
        }),
    command("kelmi_signin_forget", Runs::task, no_args,
            [](Invocation& call, const Host& host, const NoArgs&) -> Answer {
                kelmi_signin_forget(*host.runtime, call.responder);
                return std::nullopt;
            }),
    command("kelmi_signin_forget_here", Runs::task, no_args,
            [](Invocation& call, const Host& host, const NoArgs&) -> Answer {
                kelmi_signin_forget_here(*host.runtime, call.window, call.caller, call.responder);
                return std::nullopt;
            }),
};

// Decodes, runs and replies. No exception leaves: the page gets a failure text instead, and
// nothing unwinds into the layer's C callbacks or the runtime.
void execute(const Command& command, Invocation& call, const Host& host) noexcept {
    try {
        auto decoded = decode(command, call.args, Injections{host.app != nullptr, host.slot != nullptr});
        Answer answer = decoded ? command.body(call, host, decoded->args) : Err(std::move(decoded).error());
        if (answer) send(call.responder, std::move(*answer));
    } catch (...) {
        try {
            call.responder.reject(
                std::string("command `").append(command.name).append("` failed: internal error"));
        } catch (...) {
            // Nothing more can be said; the dropped responder rejects the call with "no reply".
        }
    }
}

}  // namespace

const Command* find_command(std::string_view name) {
    for (const Command& command : kCommands) {
        if (name == command.name) return &command;
    }
    return nullptr;
}

Result<Decoded, std::string> decode(const Command& command, const json& args, const Injections& injected) {
    Reader reader(command, args, injected);
    Decoded decoded{command.decode(reader)};
    if (!reader.ok()) return Err(reader.take_error());
    return decoded;
}

bool handle(Invocation& call, const Host& host) {
    const Command* command = find_command(call.command);
    if (command == nullptr) return false;
    if (command->runs == Runs::inline_body) {
        execute(*command, call, host);
        return true;
    }
    if (host.runtime == nullptr) {
        call.responder.reject(
            std::string("command `").append(command->name).append("` failed: no task runtime"));
        return true;
    }
    try {
        host.runtime->spawn(
            [command, call = std::move(call), host]() mutable { execute(*command, call, host); });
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
