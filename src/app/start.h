#pragma once
// Start-up: the panel address, the start address chosen from the command line, the WebKit
// environment switches, and the application context built on a thread of its own.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "context/context.h"
#include "webview/error.h"

namespace kelmi::url {
class Url;
}
namespace kelmi::webview {
class Application;
struct AppSpec;
}  // namespace kelmi::webview

namespace kelmi::app {

inline constexpr std::string_view kPanelPath = "/app/notes-wiki?standalone=1&sv=1.0.0.12";
// The built-in start address: the web origin followed by the panel path.
const std::string& panel_url();

// True when `candidate` is https and its host equals the panel URL's host byte for byte (both as
// parsed); port, credentials, path, query and fragment are not looked at.
bool is_panel_address(const url::Url& candidate, const url::Url& panel);

// The start address: the first argument after the program's name, exactly as given, when it is
// an address on the panel's host; the panel URL otherwise. Later arguments are ignored.
std::string choose_start_url(const std::vector<std::string>& args);

// Sets WEBKIT_DISABLE_DMABUF_RENDERER and then WEBKIT_DISABLE_COMPOSITING_MODE to "1" where they
// are absent; a present value, empty or not, stays. Call before GTK or WebKit starts.
void set_webkit_environment();

inline constexpr std::size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;

// Builds the application context on a thread with a stack of CONTEXT_THREAD_STACK and waits for
// it. A thread that cannot be created ends the process (a message on standard error, then an
// abort).
context::AppContext build_context_on_thread(context::EmbeddedAssetTable assets);

// What the webview layer is given: the program class, the package information, the default
// icon, the asset table, the capability check and the command handler of the context, and the
// setup step.
webview::AppSpec app_spec(std::shared_ptr<const context::AppContext> ctx,
                          std::function<webview::Outcome(webview::Application&)> setup);

}  // namespace kelmi::app
