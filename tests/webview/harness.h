#pragma once
// A small fixture for desktop tests of the layer: an application whose pages come from an asset
// table, whose "report" command collects what the page reports, and which ends after a deadline.
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webview/application.h"

namespace kelmi::webview::testing {

struct Harness {
    std::map<std::string, std::string> assets;  // path -> page
    // Serves the asset requests in place of `assets` when set (it may throw, as a lookup may).
    std::function<std::optional<std::string>(std::string_view path)> lookup;
    // What pages sent to "report" (args as given); a report with "done": true ends the run.
    std::vector<nlohmann::json> reports;
    // Every admission asked, in order: command key and page address, and the whole caller.
    std::vector<std::pair<std::string, std::string>> admissions;
    std::vector<CallSite> callers;
    // Admission rule; admits everything unless set.
    std::function<Status(std::string_view key, const CallSite& caller)> admit;
    // Extra commands; return false for names they do not know.
    std::function<bool(Invocation& call)> handler;
    // Called after each report is kept, on the main thread.
    std::function<void(const nlohmann::json& report, Application& app)> on_report;
    // Runs in setup, after nothing else.
    std::function<Outcome(Application& app)> setup;
    PackageInfo package{"Test-app", "2.3.4", "test.kelmi.webview"};
    int timeout_ms = 45000;  // a safety net only: tests wait for their events
    bool timed_out = false;
    unsigned timer = 0;  // the deadline's source, removed after the run
    // The application this spec was given to, from its setup on; null again after run().
    Application* application = nullptr;

    AppSpec spec();
    // Creates the application, runs it, destroys it; the run's result.
    Result<int, Error> run();
    // The reports whose "kind" is `kind`.
    std::vector<nlohmann::json> reports_of(const std::string& kind) const;
};

// The X window of a window (asked on the main thread); 0 when it has none.
unsigned long xid_of(Application& app, const Window& window);

// A WindowSpec that loads an asset page.
WindowSpec page_window(std::string label, const std::string& path);

}  // namespace kelmi::webview::testing
