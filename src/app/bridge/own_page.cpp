#include "app/bridge/own_page.h"

#include "app/start.h"
#include "url/url.h"
#include "webview/application.h"

namespace kelmi::app {

namespace detail {

bool is_own_page_at(std::string_view panel, const Result<std::string>& address, std::string_view label) {
    const auto parsed_panel = url::parse(panel);
    if (!parsed_panel || !address) return false;
    const auto here = url::parse(*address);
    if (!here) return false;
    if (here->scheme() != "https") return false;
    if (here->host() != parsed_panel->host()) return false;
    return label == "main";
}

}  // namespace detail

bool is_own_page(const webview::Window& caller) {
    try {
        // The address of the document the webview shows, not one still loading: a page that has
        // just started a navigation to the panel is still the page it was.
        const Result<std::string> address = caller.page_url();
        return detail::is_own_page_at(panel_url(), address, caller.label());
    } catch (...) {
        return false;
    }
}

Reply kelmi_gate_open(webview::Window& caller) {
    if (!is_own_page(caller)) return make_err("gate: not the application's own page");
    if (Status shown = caller.show(); !shown) return Err(std::move(shown).error());
    return nlohmann::json(nullptr);
}

Reply kelmi_app_ready(webview::Window& caller) {
    if (!is_own_page(caller)) return make_err("ready: not the application's own page");
    return nlohmann::json(nullptr);
}

}  // namespace kelmi::app
