#pragma once
// Whether the caller is the application's own page: the window labelled "main" showing an https
// page on the panel's host. Judged for the document that made the call (its address and window as
// captured when the call arrived), and only while the window still shows that document: a call
// whose document has since been replaced, or whose window has closed, is not the own page's. The
// panel address is parsed afresh each time: nothing is kept between calls.
#include <optional>
#include <string>
#include <string_view>

#include "app/reply.h"

namespace kelmi::webview {
class Window;
struct CallSite;
}  // namespace kelmi::webview

namespace kelmi::app {

// `window` is the calling window and `caller` the call's CallSite (webview::Invocation).
bool is_own_page(const webview::Window& window, const webview::CallSite& caller);
Reply kelmi_gate_open(webview::Window& window, const webview::CallSite& caller);  // also kelmi_gate_show
Reply kelmi_app_ready(const webview::Window& window, const webview::CallSite& caller);

namespace detail {
// The rule itself, in its order: `panel` parses; the caller's address is known (not nothing) and
// parses; its scheme is exactly "https"; its host equals the panel's byte for byte (both as
// parsed); the label is exactly "main". Port, credentials, path, query and fragment are not looked
// at.
bool is_own_page_at(std::string_view panel, std::optional<std::string_view> address, std::string_view label);
}  // namespace detail

}  // namespace kelmi::app
