// kelmi-notes-wiki: a native window around the notes-wiki panel of the web platform.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/locale.h"
#include "app/setup.h"
#include "app/signin/flags.h"
#include "app/start.h"
#include "context/context.h"
#include "webview/application.h"

namespace {
[[noreturn]] void fail(const std::string& error) {
    std::fprintf(stderr, "error while running kelmi desktop shell: %s\n", error.c_str());
    std::abort();
}
}  // namespace

int main(int argc, char** argv) {
    using namespace kelmi;
    const std::vector<std::string> args(argv, argv + argc);
    if (auto status = app::run_signin_flags(args)) return *status;

    app::set_webkit_environment();
    std::string start_url = app::choose_start_url(args);
    std::string title = app::window_title_for_locale();
    auto ctx = std::make_shared<const context::AppContext>(
        app::build_context_on_thread(context::EmbeddedAssetTable::builtin()));

    auto setup = [title = std::move(title), start_url = std::move(start_url)](webview::Application& app) {
        return app::setup_app(app, title, start_url);
    };
    auto app = webview::Application::create(app::app_spec(std::move(ctx), std::move(setup)));
    if (!app) fail(app.error());
    auto code = (*app)->run();
    if (!code) fail("setup failed: " + code.error());
    return *code;
}
