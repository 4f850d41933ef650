#include "app/start.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "app/bridge/dispatch.h"
#include "common/fatal.h"
#include "common/utf8.h"
#include "kelmi/build_settings.h"
#include "url/url.h"
#include "webview/application.h"

namespace kelmi::app {

const std::string& panel_url() {
    static const std::string url = std::string(settings::web_origin) + std::string(kPanelPath);
    return url;
}

bool is_panel_address(const url::Url& candidate, const url::Url& panel) {
    return candidate.scheme() == "https" && candidate.host() && panel.host() &&
           *candidate.host() == *panel.host();
}

std::string choose_start_url(const std::vector<std::string>& args) {
    if (args.size() < 2) return panel_url();
    const std::string& arg = args[1];
    // The argument is kept as given, so it has to be text.
    if (!is_valid_utf8(arg)) return panel_url();
    auto candidate = url::parse(arg);
    auto panel = url::parse(panel_url());
    if (!candidate || !panel) return panel_url();
    return is_panel_address(*candidate, *panel) ? arg : panel_url();
}

void set_webkit_environment() {
    for (const char* name : {"WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_DISABLE_COMPOSITING_MODE"}) {
        if (!std::getenv(name)) setenv(name, "1", 0);
    }
}

namespace {
struct ContextJob {
    context::EmbeddedAssetTable assets;
    std::optional<context::AppContext> result;
};

void* context_thread_main(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    job->result.emplace(context::build_context_thread(std::move(job->assets)));
    return nullptr;
}

[[noreturn]] void thread_failure(int err) {
    fatal("failed to create a thread with an 8 MiB stack to build the application context: ",
          std::strerror(err));
}
}  // namespace

context::AppContext build_context_on_thread(context::EmbeddedAssetTable assets) {
    ContextJob job{std::move(assets), std::nullopt};
    pthread_attr_t attr;
    if (int err = pthread_attr_init(&attr)) thread_failure(err);
    if (int err = pthread_attr_setstacksize(&attr, CONTEXT_THREAD_STACK)) thread_failure(err);
    pthread_t thread;
    int err = pthread_create(&thread, &attr, context_thread_main, &job);
    pthread_attr_destroy(&attr);
    if (err) thread_failure(err);
    if (int jerr = pthread_join(thread, nullptr)) {
        fatal("failed to join the context thread: ", std::strerror(jerr));
    }
    return std::move(*job.result);
}

webview::AppSpec app_spec(std::shared_ptr<const context::AppContext> ctx,
                          std::function<webview::Outcome(webview::Application&)> setup) {
    webview::AppSpec spec;
    spec.program_class = std::string(settings::app_identifier);
    spec.package = {.name = ctx->package.name,
                    .version = ctx->package.version.to_string(),
                    .identifier = ctx->config.identifier};
    spec.default_icon = {
        .width = context::kDefaultIconSize, .height = context::kDefaultIconSize, .rgba = ctx->default_icon};
    spec.asset_lookup = [ctx](std::string_view path) { return ctx->assets.lookup(path); };
    spec.admit = [ctx](std::string_view key, const webview::CallSite& caller) {
        return ctx->authority.admit(key, caller.window_label, caller.page_url, caller.local);
    };
    spec.command_handler = invoke_dispatch;
    spec.setup = std::move(setup);
    return spec;
}

}  // namespace kelmi::app
