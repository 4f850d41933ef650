#pragma once
// The one-time setup that the layer runs on the main thread before the event loop: the update
// state, the sign-in hand-off, the main window with its init script, and the webview's media and
// permission policy.
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "webview/error.h"

namespace kelmi::webview {
class Application;
}

namespace kelmi::app {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr int kDefaultWindowWidth = 1280;
inline constexpr int kDefaultWindowHeight = 800;
inline constexpr int kMinWindowWidth = 480;
inline constexpr int kMinWindowHeight = 360;

// The address the main window opens for `start_url`: the sign-in hand-off's address when the
// hand-off signs the page in, else `start_url` itself. Logs "start: off" when shared sign-in is
// off.
std::string start_address_for_window(const std::string& start_url);

// What the window loads for `address`: a web address (one that parses with the scheme http or
// https, in any case) loads as it serialises; one that begins with "http" (in any case) and does
// not parse is "invalid start address"; anything else loads the built-in page.
Result<std::string> window_address(std::string_view address);

// Registers the update state, opens the main window on `start_url` (or the hand-off address) and
// attaches the media and permission policy. An error when the start address is refused
// (Failure::setup, "invalid start address") or the window cannot be built (the layer's failure).
webview::Outcome setup_app(webview::Application& app, const std::string& title, const std::string& start_url);

}  // namespace kelmi::app
