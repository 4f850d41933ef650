#pragma once
// Whether the caller is the application's own page: the window labelled "main" showing an https
// page on the panel's host. Judged for the document that made the call (its address and window as
// captured when the call arrived), and only while the window still shows that document: a call
// whose document has since been replaced, or whose window has closed, is not the own page's. The
// panel address is parsed afresh each time: nothing is kept between calls.
#include <string>
#include <string_view>

#include "app/reply.h"

namespace kelmi::webview {
class Window;
struct CallSite;
}  // namespace kelmi::webview

namespace kelmi::app {

// `caller` is the calling window and `site` the call's CallSite (webview::Invocation).
bool is_own_page(const webview::Window& caller, const webview::CallSite& site);
Reply kelmi_gate_open(webview::Window& caller, const webview::CallSite& site);  // also kelmi_gate_show
Reply kelmi_app_ready(const webview::Window& caller, const webview::CallSite& site);

namespace detail {
// The rule itself: `panel` and the caller's address parse (an empty address, one not known yet,
// does not); the address is a panel address (is_panel_address: https, the panel's host byte for
// byte, both as parsed); the label is exactly "main". Port, credentials, path, query and fragment
// are not looked at.
bool is_own_page_at(std::string_view panel, std::string_view address, std::string_view label);
}  // namespace detail

}  // namespace kelmi::app
