#include "app/bridge/own_page.h"

#include "app/start.h"
#include "url/url.h"
#include "webview/application.h"

namespace kelmi::app {

namespace detail {

bool is_own_page_at(std::string_view panel, std::optional<std::string_view> address, std::string_view label) {
    const auto parsed_panel = url::parse(panel);
    if (!parsed_panel || !address) return false;
    const auto here = url::parse(*address);
    if (!here) return false;
    if (here->scheme() != "https") return false;
    if (here->host() != parsed_panel->host()) return false;
    return label == "main";
}

}  // namespace detail

bool is_own_page(const webview::Window& window, const webview::CallSite& caller) {
    try {
        // The address of the calling document when its call arrived: neither a load that was still
        // pending then nor whatever the window has loaded since.
        std::optional<std::string_view> address;
        if (!caller.page_url.empty()) address = caller.page_url;
        if (!detail::is_own_page_at(panel_url(), address, caller.window_label)) return false;
        // A task may run after its document is gone: then it no longer speaks for any page.
        return window.label() == caller.window_label && window.shows(caller);
    } catch (...) {
        return false;
    }
}

Reply kelmi_gate_open(webview::Window& window, const webview::CallSite& caller) {
    if (!is_own_page(window, caller)) return make_err("gate: not the application's own page");
    if (auto shown = window.show(); !shown) return Err(webview::error_text(shown.error()));
    return nlohmann::json(nullptr);
}

Reply kelmi_app_ready(const webview::Window& window, const webview::CallSite& caller) {
    if (!is_own_page(window, caller)) return make_err("ready: not the application's own page");
    return nlohmann::json(nullptr);
}

}  // namespace kelmi::app
