#pragma once
// The one command handler: matches the name, decodes the arguments, runs the body inline or as a
// task, and replies exactly once.
//
// Names are matched byte for byte. Inline commands run on the thread that delivers page calls and
// reply before the handler returns, except the speech commands: they start there and answer on
// that thread's main loop once the programs they run have ended (app/speech/speech.h). Task
// commands are moved whole into a task of the application's runtime, which decodes, runs and
// replies (the sign-in job commands hand the reply on to their job on the blocking pool, which
// replies when it ends). Injected values (the calling window, the application handle, the update
// state `slot`) come from the native side, never from the page's argument object.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace kelmi::webview {
struct Invocation;
class Application;
class TaskRuntime;
}  // namespace kelmi::webview

namespace kelmi::app {

struct UpdateDownload;

// True when the name is a command of the table, whatever the outcome (which travels in the
// reply); false for any other name, without a reply.
bool invoke_dispatch(webview::Invocation& call);

namespace dispatch {

enum class Command : std::uint8_t {
    tts_stop,
    tts_speak,
    tts_available,
    gate_open,  // kelmi_gate_open and kelmi_gate_show: one body
    app_ready,
    window_ctl,
    open_window,
    open_app_window,
    update_begin,
    update_chunk,
    update_install,
    signin_state,
    signin_mint,
    signin_share,
    signin_forget,
    signin_forget_here,
};

struct Match {
    Command command;
    std::string_view name;  // the table's own spelling, in static storage
};
std::optional<Match> match_command(std::string_view name);
bool runs_as_task(Command command);

// Decoded page arguments. Required texts refer into the call's argument object.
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
struct UrlArgs {
    Text url;
};
struct UpdateBeginArgs {
    Text filename;
    std::optional<std::uint64_t> total;
};
struct UpdateChunkArgs {
    Text data;
};
struct TokenArgs {  // `access` of kelmi_signin_mint, `ticket` of kelmi_signin_share
    Text value;
};
using Args = std::variant<NoArgs, SpeakArgs, WindowCtlArgs, OpenWindowArgs, UrlArgs, UpdateBeginArgs,
                          UpdateChunkArgs, TokenArgs>;

// Which injected values the native side can supply for this call.
struct Injections {
    bool application = false;
    bool update_state = false;
};

// Decodes in the table's order: injected values where they come first, then the page keys from
// left to right. The first missing or mistyped value fails with a text naming the command and the
// key; later keys are not looked at. `args` is expected to be an object (anything else has no keys).
Result<Args, std::string> decode(const Match& match, const nlohmann::json& args, const Injections& injected);

// What the dispatcher takes from the running application, so that it can be driven without one.
struct Host {
    webview::Application* app = nullptr;
    webview::TaskRuntime* runtime = nullptr;  // where task commands run
    UpdateDownload* slot = nullptr;
};
bool handle(webview::Invocation& call, const Host& host);

}  // namespace dispatch
}  // namespace kelmi::app
