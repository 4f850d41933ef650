#include "app/bridge/own_page.h"
namespace kelmi::app {
bool is_own_page(const webview::Window&) { return false; }
Reply kelmi_gate_open(webview::Window&) { return make_err("gate: not the application's own page"); }
Reply kelmi_app_ready(webview::Window&) { return make_err("ready: not the application's own page"); }
}  // namespace kelmi::app
