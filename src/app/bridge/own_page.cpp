#include "app/bridge/own_page.h"

#include "app/start.h"
#include "url/url.h"
#include "webview/application.h"

namespace kelmi::app {

namespace detail {

bool is_own_page_at(std::string_view panel, std::string_view address, std::string_view label) {
    const auto parsed_panel = url::parse(panel);
    const auto here = url::parse(address);
    return parsed_panel && here && is_panel_address(*here, *parsed_panel) && label == "main";
}

}  // namespace detail

bool is_own_page(const webview::Window& caller, const webview::CallSite& site) {
    try {
        // The address of the calling document when its call arrived: neither a load that was still
        // pending then nor whatever the window has loaded since. A task may run after its document
        // is gone: then it no longer speaks for any page. Document numbers are unique in the
        // process, so a window that shows the caller's document is the caller's window.
        return detail::is_own_page_at(panel_url(), site.page_url, site.window_label) && caller.shows(site);
    } catch (...) {
        return false;
    }
}

Reply kelmi_gate_open(webview::Window& caller, const webview::CallSite& site) {
    if (!is_own_page(caller, site)) return make_err("gate: not the application's own page");
    if (auto shown = caller.show(); !shown) return Err(webview::error_text(shown.error()));
    return nlohmann::json(nullptr);
}

Reply kelmi_app_ready(const webview::Window& caller, const webview::CallSite& site) {
    if (!is_own_page(caller, site)) return make_err("ready: not the application's own page");
    return nlohmann::json(nullptr);
}

}  // namespace kelmi::app
