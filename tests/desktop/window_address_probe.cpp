// Runs the real setup with the start address given as the only argument and prints, as one JSON
// line on standard output, what the main window shows once its load has finished: its address,
// title, text, the bytes it was served, and whether another path of the same origin loads.
// The start address chosen from the command line is always https; this lets a test reach the
// window-address step with any other text.
#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>
#include <string>

#include "app/setup.h"
#include "app/start.h"
#include "common/glib_ptr.h"
#include "webview/application.h"

namespace {

using namespace kelmi;

constexpr const char* kInspect = R"js(
const page = await fetch(location.href);
const bytes = (await page.arrayBuffer()).byteLength;
let other;
try {
  other = String((await fetch(new URL("/other.html", location.href))).status);
} catch (e) {
  other = "failed";
}
return JSON.stringify({
  href: location.href,
  title: document.title,
  text: document.body ? document.body.innerText : null,
  elements: document.getElementsByTagName("*").length,
  bytes, other,
  panel_url: window.__KL_PANEL_URL,
  boot_lang: window.__KL_BOOT_LANG
});
)js";

// `data` is the Application.
void on_inspected(GObject* view, GAsyncResult* result, gpointer data) {
    GErrorPtr error;
    const auto value = GObjectPtr<JSCValue>::adopt(
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, error.out()));
    if (value) {
        g_autofree char* text = jsc_value_to_string(value.get());
        std::printf("%s\n", text);
    } else {
        std::printf("{\"error\": \"%s\"}\n", error->message);
    }
    std::fflush(stdout);
    static_cast<webview::Application*>(data)->exit(0);
}

// `data` is the Application.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    webkit_web_view_call_async_javascript_function(view, kInspect, -1, nullptr, nullptr, nullptr, nullptr,
                                                   on_inspected, data);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s START_ADDRESS\n", argv[0]);
        return 2;
    }
    const std::string address = argv[1];
    auto ctx = std::make_shared<const context::AppContext>(
        app::build_context_on_thread(context::EmbeddedAssetTable::builtin()));

    auto setup = [address](webview::Application& application) -> webview::Outcome {
        if (auto status = app::setup_app(application, "probe", address); !status) return status;
        WebKitWebView* view = application.window(app::kMainWindowLabel)->webview();
        g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &application);
        return {};
    };
    auto application = webview::Application::create(app::app_spec(std::move(ctx), std::move(setup)));
    if (!application) {
        std::fprintf(stderr, "probe: %s\n", webview::error_text(application.error()).c_str());
        return 1;
    }
    auto code = (*application)->run();
    if (!code) {
        std::fprintf(stderr, "probe: %s\n", webview::error_text(code.error()).c_str());
        return 1;
    }
    return *code;
}
