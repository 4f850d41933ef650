/*
 * Builds an application whose callbacks all capture one Harness, runs it and leaves the record for
 * the test to check. run() passes spec() to the application; setup then arms a deadline, and page
 * calls fill the harness's vectors through the admission and command callbacks. The harness must
 * stay in place while the application lives.
 */
#include "harness.h"

#include <gtk/gtk.h>

#include "x11.h"

namespace kelmi::webview::testing {

AppSpec Harness::spec() {
    AppSpec spec;
    spec.program_class = "kelmi-webview-test";
    spec.package = package;
    spec.asset_lookup = [this](std::string_view path) -> std::optional<std::string> {
        // A set lookup has the last word: its nullopt does not fall back to the table.
        if (lookup) return lookup(path);
        auto it = assets.find(std::string(path));
        if (it == assets.end()) return std::nullopt;
        return it->second;
    };
    spec.admit = [this](std::string_view key, const CallSite& caller) -> Status {
        // Recorded before the rule is asked, so a refused call is kept too.
        admissions.emplace_back(std::string(key), caller.page_url);
        callers.push_back(caller);
        if (admit) return admit(key, caller);
        return {};
    };
    spec.command_handler = [this](Invocation& call) -> bool {
        if (call.command == "report") {
            reports.push_back(call.args);
            call.responder.resolve(nullptr);
            if (on_report) on_report(reports.back(), *call.app);
            if (call.args.value("done", false)) call.app->exit(0);
            return true;
        }
        return handler && handler(call);
    };
    spec.setup = [this](Application& app) -> Outcome {
        application = &app;
        timer = g_timeout_add(
            timeout_ms,
            [](gpointer data) -> gboolean {
                auto* self = static_cast<Harness*>(data);
                self->timed_out = true;
                // G_SOURCE_REMOVE destroys the source, so run() must not find this id and remove
                // it again.
                self->timer = 0;
                self->application->exit(124);
                return G_SOURCE_REMOVE;
            },
            this);
        return setup ? setup(app) : Outcome{};
    };
    return spec;
}

Result<int, Error> Harness::run() {
    auto app = Application::create(spec());
    if (!app) return Err(app.error());
    auto code = (*app)->run();
    // After an early end the deadline is still pending, and its callback would use the application
    // destroyed below.
    if (timer) g_source_remove(timer);
    timer = 0;
    app->reset();
    application = nullptr;
    return code;
}

std::vector<nlohmann::json> Harness::reports_of(const std::string& kind) const {
    std::vector<nlohmann::json> out;
    for (const auto& report : reports) {
        // A report without a kind matches an empty `kind`.
        if (report.value("kind", "") == kind) out.push_back(report);
    }
    return out;
}

unsigned long xid_of(Application& app, const Window& window) {
    unsigned long xid = 0;
    app.run_on_main([&] {
        if (GtkWindow* w = window.gtk_window()) xid = x11_window_id(w);
    });
    return xid;
}

WindowSpec page_window(std::string label, const std::string& path) {
    WindowSpec spec;
    spec.label = std::move(label);
    // Reads spec.label because label was moved from; "main" gives "test main".
    spec.title = "test " + spec.label;
    spec.width = 640;
    spec.height = 480;
    spec.url = asset_url(path);
    return spec;
}

}  // namespace kelmi::webview::testing
