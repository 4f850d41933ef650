#include "app/setup.h"

#include "app/init_script.h"
#include "app/locale.h"
#include "app/signin/handoff.h"
#include "app/signin/signin_log.h"
#include "app/signin/watch.h"
#include "app/update/update.h"
#include "app/windows/media_policy.h"
#include "common/ascii.h"
#include "shared-signin/switch.h"
#include "url/url.h"
#include "webview/application.h"

namespace kelmi::app {

std::string start_address_for_window(const std::string& start_url) {
    if (!signin::shared_signin_enabled()) {
        signin_log("start: off");
        return start_url;
    }
    // The start-up hand-off (it logs its own line) replaces the address when it signs the page in.
    auto handoff = start_handoff(start_url);
    return handoff ? *handoff : start_url;
}

namespace {

bool is_web_scheme(const url::Url& address) {
    return address.scheme() == "http" || address.scheme() == "https";
}

// "http" in any case: how a web address begins before it is parsed.
bool begins_with_http(std::string_view address) {
    return ascii_lower(address.substr(0, 4)) == "http";
}

}  // namespace

Result<std::string> window_address(std::string_view address) {
    // Decided by the scheme as the URL parser reads it, which is not case-sensitive: an accepted
    // start address "HTTPS://..." is a web address too.
    auto parsed = url::parse(address);
    if (parsed && is_web_scheme(*parsed)) return parsed->href();
    if (!parsed && begins_with_http(address)) return Err(std::string("invalid start address"));
    return webview::asset_url("/index.html");
}

namespace {

// With shared sign-in on, the main window's focus handler and the signed-out watcher start here.
void watch_signed_out_elsewhere(const webview::Window& main_window, const std::string& start_url) {
    if (!signin::shared_signin_enabled()) return;
    install_main_window_event_handler(main_window, start_url);
    start_signout_watcher(main_window, start_url);
}

}  // namespace

webview::Outcome setup_app(webview::Application& app, const std::string& title,
                           const std::string& start_url) {
    app.manage(std::make_unique<UpdateDownload>());

    auto address = window_address(start_address_for_window(start_url));
    if (!address) return Err(webview::Error(webview::Failure::setup, std::move(address).error()));

    webview::WindowSpec spec;
    spec.label = std::string(kMainWindowLabel);
    spec.title = title;
    spec.width = kDefaultWindowWidth;
    spec.height = kDefaultWindowHeight;
    spec.min_size = std::pair{kMinWindowWidth, kMinWindowHeight};
    spec.maximized = true;
    spec.visible = true;
    spec.url = std::move(*address);
    // The init script carries the start address, never the hand-off address.
    spec.init_scripts.push_back(main_window_init_script(start_url, boot_language()));

    auto window = app.build_window(spec);
    if (!window) return Err(std::move(window).error());

    if (WebKitWebView* view = window->webview()) {
        enable_media_capture(view);
        // Only for a web start address (scheme as parsed), with its host.
        if (auto parsed = url::parse(start_url); parsed && is_web_scheme(*parsed)) {
            install_permission_handler(view, parsed->host());
        }
    }

    watch_signed_out_elsewhere(*window, start_url);
    return {};
}

}  // namespace kelmi::app
