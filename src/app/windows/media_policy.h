#pragma once
// Camera, microphone and location for the main webview, only on the start address's host.
#include <optional>
#include <string>

typedef struct _WebKitWebView WebKitWebView;

namespace kelmi::app {
void enable_media_capture(WebKitWebView* view);
void install_permission_handler(WebKitWebView* view, std::optional<std::string> trusted_host);
}  // namespace kelmi::app
