#include "app/windows/window_commands.h"
namespace kelmi::app {
Reply kelmi_window_ctl(webview::Window&, const std::string&, std::optional<double>, std::optional<double>) { return make_err("not built"); }
Reply kelmi_open_window(webview::Application&, const std::string&, std::optional<double>, std::optional<double>,
                        const std::optional<std::string>&, const std::optional<std::string>&) { return make_err("not built"); }
Reply kelmi_open_app_window(const std::string&) { return make_err("not built"); }
}  // namespace kelmi::app
