#pragma once
// The page manages its windows. kelmi_window_ctl and kelmi_open_window run as tasks (off the main
// thread; every window operation is carried to the main loop), kelmi_open_app_window inline.
#include <optional>
#include <string>

#include "app/reply.h"

namespace kelmi::webview {
class Application;
class Window;
}  // namespace kelmi::webview

namespace kelmi::app {
Reply kelmi_window_ctl(webview::Window& caller, const std::string& op, std::optional<double> width,
                       std::optional<double> height);
Reply kelmi_open_window(webview::Application& app, const std::string& url, std::optional<double> width,
                        std::optional<double> height, const std::optional<std::string>& label,
                        const std::optional<std::string>& title);
Reply kelmi_open_app_window(const std::string& url);
}  // namespace kelmi::app
