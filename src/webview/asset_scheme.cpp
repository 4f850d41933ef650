// The embedded asset scheme: pages of the application's asset table, served to the webviews.
#include <gio/gio.h>

#include <algorithm>

#include "common/guarded.h"
#include "webview/internal.h"
#include "webview/main_thread.h"

namespace kelmi::webview {

// The path goes in unescaped, while on_asset_request percent-decodes what it receives, so pass it
// already escaped. "app.js" and "/app.js" give the same address.
std::string asset_url(std::string_view path) {
    std::string url = std::string(kAssetScheme) + "://localhost";
    if (path.empty() || path.front() != '/') url += '/';
    url += path;
    return url;
}

namespace detail {

// A null or unparsable address counts as not an asset. The comparison is exact, so kAssetScheme
// has to be lower case to match.
bool is_asset_uri(const char* uri) {
    if (!uri) return false;
    g_autofree char* scheme = g_uri_parse_scheme(uri);  // lower-cased
    return scheme && std::string_view(scheme) == kAssetScheme;
}

std::string without_fragment(std::string_view uri) {
    // Without a '#', find gives npos and substr keeps the whole address.
    return std::string(uri.substr(0, uri.find('#')));
}

namespace {

// Not owned: the pointer must be replaced or cleared through set_asset_source before the AppCore
// goes away.
AppCore* g_asset_source = nullptr;  // main thread only

std::string_view content_type_for(std::string_view path) {
    const auto dot = path.rfind('.');
    // The extension is matched case-sensitively: "/a.css" gives "css", while "/A.CSS" or a path
    // with no dot falls through to application/octet-stream.
    const std::string_view ext = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    if (ext == "html" || ext == "htm") return "text/html; charset=utf-8";
    if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
    if (ext == "css") return "text/css; charset=utf-8";
    if (ext == "json") return "application/json";
    return "application/octet-stream";
}

// The text says nothing of the address: whatever shows the error must not show page-chosen text.
void finish_not_found(WebKitURISchemeRequest* request) {
    const auto error = GErrorPtr::adopt(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found"));
    webkit_uri_scheme_request_finish_error(request, error.get());
}

// Remembers for the requesting window that the scheme answered this address with an embedded file.
void note_served(WebKitURISchemeRequest* request) {
    WindowState* state = WindowState::of(webkit_uri_scheme_request_get_web_view(request));
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!state || !uri) return;
    // "/a#x" and "/a" share one entry, as the fragment does not change which file is served.
    std::string key = without_fragment(uri);
    auto& served = state->served;
    if (std::find(served.begin(), served.end(), key) != served.end()) return;
    // A page may fetch many files before the next commit; the main-frame answer comes just before it.
    constexpr std::size_t kKept = 32;
    // Entries stand in order of first serving, so the 33rd distinct address pushes out the oldest.
    if (served.size() >= kKept) served.erase(served.begin());
    served.push_back(std::move(key));
}

void on_asset_request(WebKitURISchemeRequest* request, gpointer) {
    assert_main_thread();
    const char* raw = webkit_uri_scheme_request_get_path(request);
    // Gives null for a malformed escape such as "%zz" and for "%00", and the request then ends as
    // not found.
    g_autofree char* decoded = g_uri_unescape_string(raw ? raw : "", nullptr);
    if (!decoded) return finish_not_found(request);
    std::string path = decoded;
    // The rewrite comes before both the lookup and content_type_for, so the root is served as
    // HTML.
    if (path.empty() || path == "/") path = "/index.html";

    std::optional<std::string> body;
    AppCore* app = g_asset_source;
    if (app && app->spec.asset_lookup) {
        // The empty optional is the fallback: a lookup that throws ends as not found, like one
        // that has no such file.
        body = guarded("asset " + path, std::optional<std::string>(),
                       [&] { return app->spec.asset_lookup(path); });
    }
    if (!body) return finish_not_found(request);
    note_served(request);

    // g_bytes_new copies the body, since WebKit may still read the stream after this function has
    // returned and `body` is gone.
    const auto bytes = GBytesPtr::adopt(g_bytes_new(body->data(), body->size()));
    auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
    auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body->size())));
    webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), std::string(content_type_for(path)).c_str());
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void register_asset_scheme() {
    assert_main_thread();
    // WebKit accepts a scheme only once per context, so later calls must do nothing.
    static bool registered = false;  // the default context lives as long as the process
    if (registered) return;
    registered = true;
    const std::string scheme(kAssetScheme);
    WebKitWebContext* context = webkit_web_context_get_default();
    // The handler gets no user data; it finds the application through g_asset_source at each
    // request, so the source can change after registration.
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_asset_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

// Null is allowed: asset requests are then answered as not found.
void set_asset_source(AppCore* app) {
    assert_main_thread();
    g_asset_source = app;
}

}  // namespace detail
}  // namespace kelmi::webview
