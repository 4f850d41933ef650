// The command path: the native end of the page API's channel, the responder, and the commands
// that the layer answers itself ("plugin:…").
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>

#include "common/ascii.h"
#include "common/guarded.h"
#include "kelmi/embedded/page_api_js.h"
#include "webview/internal.h"
#include "webview/main_thread.h"

namespace kelmi::webview {

using nlohmann::json;

// ---------------------------------------------------------------------------------------------
// Responder

struct Responder::Slot {
    virtual ~Slot() = default;
    virtual void send_value(const json& value) = 0;
    virtual void send_failure(std::string text) = 0;
    std::atomic<bool> claimed{false};
};

void Responder::resolve(const json& value) {
    if (slot_ && !slot_->claimed.exchange(true)) slot_->send_value(value);
}

void Responder::reject(std::string text) {
    if (slot_ && !slot_->claimed.exchange(true)) slot_->send_failure(std::move(text));
}

bool Responder::replied() const {
    return slot_ && slot_->claimed.load();
}

namespace {

struct SinkSlot final : Responder::Slot {
    using Sink = std::function<void(Result<json, std::string>)>;
    explicit SinkSlot(Sink sink) : sink(std::move(sink)) {}
    ~SinkSlot() override {
        if (claimed.exchange(true)) return;
        guarded("responder", [&] { sink(Err(std::string(kNoReply))); });
    }
    void send_value(const json& value) override { sink(Result<json, std::string>(value)); }
    void send_failure(std::string text) override { sink(Err(std::move(text))); }
    Sink sink;
};

using ScriptReplyPtr =
    HandlePtr<WebKitScriptMessageReply,
              RefFunctions<webkit_script_message_reply_ref, webkit_script_message_reply_unref>>;

// A held WebKit reply with the JS context to build its value in. Used and released on the main
// thread only.
class PageReply {
public:
    PageReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(ScriptReplyPtr::ref(reply)), context_(GObjectPtr<JSCContext>::ref(context)) {}
    ~PageReply() { assert_main_thread(); }
    PageReply(const PageReply&) = delete;
    PageReply& operator=(const PageReply&) = delete;

    // The page API reads "o" + JSON text of the value, or "e" + the failure text.
    void send(const std::string& envelope) {
        assert_main_thread();
        const auto bytes = GBytesPtr::adopt(g_bytes_new(envelope.data(), envelope.size()));
        auto value =
            GObjectPtr<JSCValue>::adopt(jsc_value_new_string_from_bytes(context_.get(), bytes.get()));
        webkit_script_message_reply_return_value(reply_.get(), value.get());
    }

private:
    ScriptReplyPtr reply_;
    GObjectPtr<JSCContext> context_;
};

// Sends on the main thread; the reply is released there too.
void send_to_page(std::shared_ptr<PageReply> reply, std::string envelope) {
    if (detail::on_main_thread()) {
        reply->send(envelope);
        return;
    }
    detail::post_to_main(
        [reply = std::move(reply), envelope = std::move(envelope)] { reply->send(envelope); });
}

struct PageSlot final : Responder::Slot {
    explicit PageSlot(std::shared_ptr<PageReply> reply) : reply(std::move(reply)) {}
    ~PageSlot() override {
        if (!claimed.exchange(true)) send_to_page(std::move(reply), "e" + std::string(kNoReply));
    }
    void send_value(const json& value) override {
        send_to_page(std::move(reply), "o" + detail::dump_json(value));
    }
    void send_failure(std::string text) override { send_to_page(std::move(reply), "e" + text); }
    std::shared_ptr<PageReply> reply;  // moved out when sent, so the last copy dies on the main thread
};

}  // namespace

Responder Responder::to_sink(std::function<void(Result<json, std::string>)> sink) {
    return Responder(std::make_shared<SinkSlot>(std::move(sink)));
}

namespace detail {

std::string dump_json(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool valid_event_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return is_ascii_alphanumeric(c) || c == '-' || c == '/' || c == ':' || c == '_';
    });
}

namespace {

constexpr std::string_view kRefused = "call refused: not from the page's top frame";
constexpr int kMaxNesting = 128;

std::string random_hex_key() {
    unsigned char bytes[32];
    std::size_t have = 0;
    while (have < sizeof bytes) {
        const ssize_t n = getrandom(bytes + have, sizeof bytes - have, 0);
        if (n > 0) {
            have += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            break;
        }
    }
    if (have < sizeof bytes) {
        std::ifstream urandom("/dev/urandom", std::ios::binary);
        if (!urandom.read(reinterpret_cast<char*>(bytes), sizeof bytes)) return {};
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string key;
    for (unsigned char b : bytes) {
        key += kHex[b >> 4];
        key += kHex[b & 15];
    }
    return key;
}

bool same_key(std::string_view a, std::string_view b) {
    if (a.size() != b.size() || a.empty()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// The UTF-8 text of a JS string, held in WebKit's own buffer; not ok() when the value is no
// string or has no UTF-8 form (a lone surrogate).
class JsText {
public:
    explicit JsText(JSCValue* value) {
        if (value && jsc_value_is_string(value))
            bytes_ = GBytesPtr::adopt(jsc_value_to_string_as_bytes(value));
    }

    bool ok() const { return static_cast<bool>(bytes_); }
    std::string_view view() const {
        if (!bytes_) return {};
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(bytes_.get(), &size));
        return {data ? data : "", size};
    }

private:
    GBytesPtr bytes_;
};

GObjectPtr<JSCValue> element(JSCValue* array, unsigned index) {
    auto value = GObjectPtr<JSCValue>::adopt(jsc_value_object_get_property_at_index(array, index));
    jsc_context_clear_exception(jsc_value_get_context(array));
    return value;
}

// Whether JSON text nests arrays and objects deeper than `limit` (strings skipped). Checked before
// parsing, so that no later walk of the value can run out of stack.
bool nests_deeper_than(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// Takes the command, a JSON string literal, off the front of `rest`; nothing when it is no
// string (the page sends null then).
std::optional<std::string> take_command(std::string_view& rest) {
    if (rest.empty() || rest[0] != '"') return std::nullopt;
    bool escaped = false;
    std::size_t end = 1;
    for (; end < rest.size(); ++end) {
        if (rest[end] == '\\') {
            escaped = true;
            ++end;
        } else if (rest[end] == '"') {
            break;
        }
    }
    if (end >= rest.size()) return std::nullopt;
    const std::string_view literal = rest.substr(0, end + 1);
    rest.remove_prefix(end + 1);
    if (!escaped) return std::string(literal.substr(1, literal.size() - 2));
    json name = json::parse(literal.begin(), literal.end(), nullptr, /*allow_exceptions=*/false);
    if (!name.is_string()) return std::nullopt;
    return std::move(name.get_ref<std::string&>());
}

// The arguments from their JSON text (empty when the page had none to give).
Result<json, std::string> parse_args(std::string_view text) {
    if (text.empty()) return Err(std::string("arguments must be an object"));
    if (text == "{}") return json::object();
    if (nests_deeper_than(text, kMaxNesting)) return Err(std::string("arguments are nested too deeply"));
    json args = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (args.is_discarded()) return Err(std::string("arguments are not valid JSON"));
    if (!args.is_object()) return Err(std::string("arguments must be an object"));
    return args;
}

// A JS number as its JSON text reads back: integers up to 2^53 as integers (-0 as 0), other
// numbers as floating point, NaN and the infinities as null. (The page sends no integer beyond
// 2^53 this way, whose JSON text has fewer significant digits than the number.)
json json_number(double number) {
    if (!std::isfinite(number)) return nullptr;
    if (number == std::trunc(number) && std::fabs(number) <= 9007199254740992.0) {
        if (number >= 0) return static_cast<std::uint64_t>(number);
        return static_cast<std::int64_t>(number);
    }
    return number;
}

// Arguments that crossed as a plain object of texts, numbers, booleans and null.
Result<json, std::string> read_args(JSCValue* object) {
    if (!object || !jsc_value_is_object(object) || jsc_value_is_array(object))
        return Err(std::string("arguments must be an object"));
    json args = json::object();
    g_auto(GStrv) names = jsc_value_object_enumerate_properties(object);
    for (char** name = names; name && *name; ++name) {
        auto value = GObjectPtr<JSCValue>::adopt(jsc_value_object_get_property(object, *name));
        JSCValue* v = value.get();
        if (!v || jsc_value_is_undefined(v)) continue;
        if (jsc_value_is_string(v)) {
            JsText text(v);
            if (!text.ok()) return Err(std::string("arguments are not valid JSON"));
            args[*name] = std::string(text.view());
        } else if (jsc_value_is_number(v)) {
            args[*name] = json_number(jsc_value_to_double(v));
        } else if (jsc_value_is_boolean(v)) {
            args[*name] = jsc_value_to_boolean(v) != FALSE;
        } else if (jsc_value_is_null(v)) {
            args[*name] = nullptr;
        } else {
            return Err(std::string("arguments are not valid JSON"));
        }
    }
    jsc_context_clear_exception(jsc_value_get_context(object));
    return args;
}

const std::string* text_arg(const json& args, const char* name) {
    auto it = args.find(name);
    if (it == args.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

template <class T>
void answer(Responder& responder, const Result<T, Error>& result) {
    if (result) {
        responder.resolve(*result);
    } else {
        responder.reject(error_text(result.error()));
    }
}

void handle_plugin(AppCore& app, WindowState& state, Invocation& call) {
    const std::string& key = call.command;
    Responder& responder = call.responder;
    const json& args = call.args;

    if (key == "plugin:event|listen" || key == "plugin:event|unlisten" || key == "plugin:event|emit" ||
        key == "plugin:event|emit_to") {
        const std::string* event = text_arg(args, "event");
        if (!event || !valid_event_name(*event)) return responder.reject(key + ": invalid event name");
        if (key == "plugin:event|listen") {
            state.listened_events.insert(*event);
            return responder.resolve(nullptr);
        }
        if (key == "plugin:event|unlisten") {
            if (auto it = state.listened_events.find(*event); it != state.listened_events.end()) {
                state.listened_events.erase(it);
            }
            return responder.resolve(nullptr);
        }
        const auto payload = args.contains("payload") ? args["payload"] : json(nullptr);
        Outcome sent;
        if (key == "plugin:event|emit") {
            sent = app.owner->emit(*event, payload);
        } else {
            const std::string* target = text_arg(args, "target");
            if (!target) return responder.reject(key + ": argument target must be text");
            sent = app.owner->emit_to(*target, *event, payload);
        }
        if (!sent) return responder.reject(error_text(sent.error()));
        return responder.resolve(nullptr);
    }

    if (key == "plugin:app|name") return responder.resolve(app.spec.package.name);
    if (key == "plugin:app|version") return responder.resolve(app.spec.package.version);
    if (key == "plugin:app|identifier") return responder.resolve(app.spec.package.identifier);

    const Window& window = call.window;
    if (key == "plugin:window|inner_size") {
        // Physical pixels, as a page pairs it with scale_factor.
        auto size = window.inner_size();
        auto scale = window.scale_factor();
        if (!size) return responder.reject(error_text(size.error()));
        const double factor = scale ? *scale : 1.0;
        return responder.resolve(json{{"width", static_cast<int>(size->first * factor)},
                                      {"height", static_cast<int>(size->second * factor)}});
    }
    if (key == "plugin:window|is_maximized") return answer(responder, window.is_maximized());
    if (key == "plugin:window|is_fullscreen") return answer(responder, window.is_fullscreen());
    if (key == "plugin:window|is_focused") return answer(responder, window.is_focused());
    if (key == "plugin:window|is_visible") return answer(responder, window.is_visible());
    if (key == "plugin:window|is_decorated") return answer(responder, window.is_decorated());
    if (key == "plugin:window|title") return answer(responder, window.title());
    if (key == "plugin:window|scale_factor") return answer(responder, window.scale_factor());

    responder.reject(key + " is not supported");
}

// Admission with what the native side knows of the caller, then the layer's own commands, then
// the application's.
void dispatch(WindowState& state, std::string command, json args, Responder responder) {
    AppCore& app = *state.app;
    // The calling document as it is now, when its message arrives: admission and the handler
    // (and a task it starts, whenever that runs) judge this one.
    CallSite caller = state.caller();
    if (!app.spec.admit) return responder.reject(command + " not allowed");
    Status admitted = app.spec.admit(command, caller);
    if (!admitted) return responder.reject(admitted.error());

    Invocation call{.command = std::move(command),
                    .args = std::move(args),
                    .window = Window(state.shared_from_this()),
                    .responder = std::move(responder),
                    .caller = std::move(caller),
                    .app = app.owner};
    if (call.command.starts_with("plugin:")) return handle_plugin(app, state, call);
    const bool handled = app.spec.command_handler && app.spec.command_handler(call);
    if (!handled) call.responder.reject("command " + call.command + " not found");
}

void refuse(WebKitScriptMessageReply* reply) {
    webkit_script_message_reply_return_error_message(reply, std::string(kRefused).c_str());
}

// A call is either one text (key, command as a JSON string literal or null, arguments as JSON
// text) or [key, command, arguments object]; see page_api.js. The key is checked first: only the
// page API of this window's top frame knows it.
void handle_message(WindowState& state, JSCValue* message, WebKitScriptMessageReply* reply) {
    const std::string_view key = state.key;
    auto responder = [&] {
        return Responder(
            std::make_shared<PageSlot>(std::make_shared<PageReply>(reply, jsc_value_get_context(message))));
    };
    if (jsc_value_is_string(message)) {
        const JsText text(message);
        std::string_view rest = text.view();
        if (!text.ok() || rest.size() < key.size() || !same_key(rest.substr(0, key.size()), key))
            return refuse(reply);
        Responder call = responder();
        rest.remove_prefix(key.size());
        std::optional<std::string> command = take_command(rest);
        if (!command) return call.reject("command name must be text");
        auto args = parse_args(rest);
        if (!args) return call.reject(std::move(args).error());
        return dispatch(state, std::move(*command), std::move(*args), std::move(call));
    }
    if (!jsc_value_is_array(message)) return refuse(reply);
    {
        auto value = element(message, 0);
        const JsText given(value.get());
        if (!given.ok() || !same_key(given.view(), key)) return refuse(reply);
    }
    Responder call = responder();
    auto command_value = element(message, 1);
    const JsText command(command_value.get());
    if (!command.ok()) return call.reject("command name must be text");
    auto args_value = element(message, 2);
    auto args = read_args(args_value.get());
    if (!args) return call.reject(std::move(args).error());
    dispatch(state, std::string(command.view()), std::move(*args), std::move(call));
}

gboolean on_channel_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                            gpointer data) {
    assert_main_thread();
    auto* state = static_cast<WindowState*>(data);
    // On a throw the responder, if one was made, has rejected the call with kNoReply.
    guarded("page call", [&] {
        if (state->app) handle_message(*state, message, reply);
    });
    return TRUE;
}

// The floor that the command path is measured against: the engine's delivery and reply, and a text
// message's bytes in native memory, as every call's text is read; no key check, parse or dispatch.
gboolean on_bare_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                         gpointer) {
    const JsText text(message);
    auto null = GObjectPtr<JSCValue>::adopt(jsc_value_new_null(jsc_value_get_context(message)));
    webkit_script_message_reply_return_value(reply, null.get());
    return TRUE;
}

void replace_all(std::string& text, std::string_view token, std::string_view with) {
    for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + with.size())) {
        text.replace(at, token.size(), with);
    }
}

}  // namespace

std::string new_window_key() {
    return random_hex_key();
}

std::string page_api_script(std::string_view key) {
    std::string script(kelmi::embedded::page_api_js);
    replace_all(script, "@KELMI_KEY@", key);
    replace_all(script, "@KELMI_CHANNEL@", kChannel);
    return script;
}

void connect_channel(WindowState& state, bool bare) {
    WebKitUserContentManager* content = state.content.get();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannel, nullptr);
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + kChannel).c_str(),
                     G_CALLBACK(on_channel_message), &state);
    if (bare) {
        webkit_user_content_manager_register_script_message_handler_with_reply(content, kBareChannel,
                                                                               nullptr);
        g_signal_connect(content,
                         (std::string("script-message-with-reply-received::") + kBareChannel).c_str(),
                         G_CALLBACK(on_bare_message), &state);
    }
}

}  // namespace detail
}  // namespace kelmi::webview
