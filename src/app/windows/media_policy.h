#pragma once
// Camera, microphone and location for the main webview, only on the start address's host.
#include <optional>
#include <string>

typedef struct _WebKitWebView WebKitWebView;

namespace kelmi::app {

// Turns on WebRTC and then media streams in the webview's settings; nothing else changes.
void enable_media_capture(WebKitWebView* view);

// Settles every permission request of `view` itself (the engine's default handling never sees
// one): location and camera/microphone are allowed while the host of the page that asks (the
// committed address of the document the view shows, as the webview layer knows it) equals
// `trusted_host`, everything else is denied; so is every request of a view that is no window's of
// the layer. The connection owns its copy of the host.
void install_permission_handler(WebKitWebView* view, std::optional<std::string> trusted_host);

enum class PermissionKind { geolocation, user_media, other };

// The decision for one request: only geolocation and user media, and only while `page_url` (the
// asking page's committed address) parses with a host byte-equal to `trusted_host` (scheme and
// port are not compared).
bool permission_allowed(PermissionKind kind, const char* page_url,
                        const std::optional<std::string>& trusted_host);

}  // namespace kelmi::app
