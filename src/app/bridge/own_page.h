#pragma once
// Whether the caller is the application's own page: the window labelled "main" showing an https
// page on the panel's host. The address is asked of the webview on every call, and the panel
// address is parsed afresh each time: nothing is kept between calls.
#include <string>
#include <string_view>

#include "app/reply.h"

namespace kelmi::webview {
class Window;
}

namespace kelmi::app {

bool is_own_page(const webview::Window& caller);
Reply kelmi_gate_open(webview::Window& caller);  // also answers kelmi_gate_show
Reply kelmi_app_ready(webview::Window& caller);

namespace detail {
// The rule itself, in its order: `panel` parses; the caller's address is known and parses; its
// scheme is exactly "https"; its host equals the panel's byte for byte (both as parsed); the label
// is exactly "main". Port, credentials, path, query and fragment are not looked at.
bool is_own_page_at(std::string_view panel, const Result<std::string>& address, std::string_view label);
}  // namespace detail

}  // namespace kelmi::app
