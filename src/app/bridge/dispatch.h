#pragma once
// The one command handler: matches the name, decodes the arguments, runs the body inline or as a
// task, and replies exactly once.
//
// Every command is one row of the table in dispatch.cpp: its name, where its body runs, the
// decoder of its arguments and its body. Names are matched byte for byte. Inline commands run on
// the thread that delivers page calls and reply before the handler returns, except the speech
// commands: they start there and answer on that thread's main loop once the programs they run
// have ended (app/speech/speech.h). Task commands are moved whole into a task of the
// application's runtime, which decodes, runs and replies (the sign-in job commands hand the reply
// on to their job on the blocking pool, which replies when it ends). Injected values (the calling
// window, the application handle, the update state `slot`) come from the native side, never from
// the page's argument object.
#include <any>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/reply.h"
#include "common/result.h"

namespace kelmi::webview {
struct Invocation;
class Application;
class TaskRuntime;
}  // namespace kelmi::webview

namespace kelmi::app {

struct UpdateDownload;

// True when the name is a command of the table, whatever the outcome (which travels in the
// reply); false for any other name, without a reply. The application comes with the call.
bool invoke_dispatch(webview::Invocation& call);

namespace dispatch {

// What the dispatcher takes from the running application, so that it can be driven without one.
struct Host {
    webview::Application* app = nullptr;
    webview::TaskRuntime* runtime = nullptr;  // where task commands run
    UpdateDownload* slot = nullptr;
};

// Which injected values the native side can supply for this call.
struct Injections {
    bool application = false;
    bool update_state = false;
};

// Decoded page arguments, as the table's decoders give them. Required texts refer into the call's
// argument object.
using Text = std::reference_wrapper<const std::string>;
struct NoArgs {};
struct SpeakArgs {
    Text text;
    std::optional<std::string> lang;
    float rate = 1.0f;
};
struct WindowCtlArgs {
    Text op;
    std::optional<double> width;
    std::optional<double> height;
};
struct OpenWindowArgs {
    Text url;
    std::optional<double> width;
    std::optional<double> height;
    std::optional<std::string> label;
    std::optional<std::string> title;
};
struct UpdateBeginArgs {
    Text filename;
    std::optional<std::uint64_t> total;
};
// One text: `url` of kelmi_open_app_window, `data` of kelmi_update_chunk, `access` of
// kelmi_signin_mint, `ticket` of kelmi_signin_share.
struct TextArg {
    Text value;
};

enum class Runs : std::uint8_t {
    inline_body,  // inside the dispatcher call, on the thread that delivers page calls
    task,         // the whole call moved into a task of the runtime, which decodes, runs and replies
};

class Reader;  // the decoding of one call's arguments (dispatch.cpp)

// What a body gives back: the reply for the dispatcher to send, or nothing when the body answers
// through the call's responder itself (later, or from another thread).
using Answer = std::optional<Reply>;

// One command. `decode` reads the arguments in the table's order, injected values first, into the
// arguments its body takes; `body` runs only when that succeeded.
struct Command {
    std::string_view name;
    Runs runs;
    std::any (*decode)(Reader& reader);
    Answer (*body)(webview::Invocation& call, const Host& host, std::any& args);
};

// The row of `name`, compared byte for byte; null for any other name.
const Command* find_command(std::string_view name);

// Decoded arguments of one call: one of the argument types above.
struct Decoded {
    std::any args;
};
// Decodes as the command's row does. The first missing or mistyped value fails with a text naming
// the command and the key; later keys are not looked at. `args` is expected to be an object
// (anything else has no keys).
Result<Decoded, std::string> decode(const Command& command, const nlohmann::json& args,
                                    const Injections& injected);

bool handle(webview::Invocation& call, const Host& host);

}  // namespace dispatch
}  // namespace kelmi::app
