#include "app/windows/media_policy.h"
namespace kelmi::app {
void enable_media_capture(WebKitWebView*) {}
void install_permission_handler(WebKitWebView*, std::optional<std::string>) {}
}  // namespace kelmi::app
