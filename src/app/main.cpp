// kelmi-notes-wiki: a native window around the notes-wiki panel of the web platform.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/locale.h"
#include "app/setup.h"
#include "app/signin/flags.h"
#include "app/start.h"
#include "common/fatal.h"
#include "context/context.h"
#include "webview/application.h"

namespace {
constexpr std::string_view kRunFailed = "error while running kelmi desktop shell: ";
}  // namespace

int main(int argc, char** argv) {
    using namespace kelmi;
    const std::vector<std::string> args(argv, argv + argc);
    // A sign-in flag ends the program here, before the WebKit environment, the context or a window
    // is set up.
    if (auto status = app::run_signin_flags(args)) return *status;

    app::set_webkit_environment();
    std::string start_url = app::choose_start_url(args);
    std::string title = app::window_title_for_locale();
    auto ctx = std::make_shared<const context::AppContext>(
        app::build_context_on_thread(context::EmbeddedAssetTable::builtin()));

    // The lambda owns both strings, because setup is called from inside the application, after
    // main's own variables have been moved from.
    auto setup = [title = std::move(title), start_url = std::move(start_url)](webview::Application& app) {
        return app::setup_app(app, title, start_url);
    };
    auto app = webview::Application::create(app::app_spec(std::move(ctx), std::move(setup)));
    // The next line dereferences app, so this relies on fatal not returning; the same holds for
    // code below.
    if (!app) fatal(kRunFailed, webview::error_text(app.error()));
    auto code = (*app)->run();
    if (!code) fatal(kRunFailed, "setup failed: ", webview::error_text(code.error()));
    return *code;
}
