/*
 * Answers a WebKit view's permission requests and switches on the engine settings for media
 * capture. install_permission_handler ties a heap copy of the host to the signal connection;
 * on_permission_request then brings the request's kind, the asking page's address and that host
 * together in permission_allowed. A missing window, address or host, an address that does not
 * parse and an exception all end in denial.
 */
#include "app/windows/media_policy.h"

#include <webkit2/webkit2.h>

#include "url/url.h"
#include "webview/application.h"

namespace kelmi::app {
namespace {

// Compares the instance's exact type, so a type derived from either of the two counts as other and
// is denied.
PermissionKind kind_of(WebKitPermissionRequest* request) {
    const GType type = G_TYPE_FROM_INSTANCE(request);
    if (type == WEBKIT_TYPE_GEOLOCATION_PERMISSION_REQUEST) return PermissionKind::geolocation;
    if (type == WEBKIT_TYPE_USER_MEDIA_PERMISSION_REQUEST) return PermissionKind::user_media;
    return PermissionKind::other;
}

// The committed address of the document the view shows, which is the one that asks: never the
// address of a load still pending (the view's own address already names that one).
std::optional<std::string> asking_page(WebKitWebView* view) {
    const auto window = webview::Window::of(view);
    if (!window) return std::nullopt;
    auto address = window->page_url();
    if (!address) return std::nullopt;
    return std::move(*address);
}

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
    const auto* trusted_host = static_cast<const std::optional<std::string>*>(data);
    bool allow = false;
    try {
        const auto page = asking_page(view);
        allow = permission_allowed(kind_of(request), page ? page->c_str() : nullptr, *trusted_host);
    } catch (...) {
        allow = false;  // nothing may unwind through the signal emission
    }
    if (allow) {
        webkit_permission_request_allow(request);
    } else {
        webkit_permission_request_deny(request);
    }
    // TRUE ends the emission; the request has its answer by now on both branches.
    return TRUE;
}

// GLib runs this when the connection's closure goes, so the type deleted here must match the one
// install_permission_handler allocates.
void free_trusted_host(gpointer data, GClosure*) {
    delete static_cast<std::optional<std::string>*>(data);
}

}  // namespace

bool permission_allowed(PermissionKind kind, const char* page_url,
                        const std::optional<std::string>& trusted_host) {
    if (!page_url || !trusted_host) return false;
    auto parsed = url::parse(page_url);
    if (!parsed || !parsed->host() || *parsed->host() != *trusted_host) return false;
    return kind == PermissionKind::geolocation || kind == PermissionKind::user_media;
}

void enable_media_capture(WebKitWebView* view) {
    if (!view) return;
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    if (!settings) return;
    webkit_settings_set_enable_webrtc(settings, TRUE);
    webkit_settings_set_enable_media_stream(settings, TRUE);
}

void install_permission_handler(WebKitWebView* view, std::optional<std::string> trusted_host) {
    if (!view) return;
    auto* owned = new std::optional<std::string>(std::move(trusted_host));
    // A second call on one view adds a second handler, but the first returns TRUE and ends the
    // emission, so the earlier host keeps deciding.
    g_signal_connect_data(view, "permission-request", G_CALLBACK(on_permission_request), owned,
                          free_trusted_host, static_cast<GConnectFlags>(0));
}

}  // namespace kelmi::app
