#pragma once
// Whether the caller is the application's own page: the window labelled "main" showing an https
// page on the panel's host. The address is asked of the webview on every call.
#include "app/reply.h"

namespace kelmi::webview {
class Window;
}

namespace kelmi::app {
bool is_own_page(const webview::Window& caller);
Reply kelmi_gate_open(webview::Window& caller);  // also answers kelmi_gate_show
Reply kelmi_app_ready(webview::Window& caller);
}  // namespace kelmi::app
