// What the layer lets count as the application's own page, and that a call belongs to the
// document that made it: in real webviews.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "harness.h"

namespace kelmi::webview {
namespace {

using nlohmann::json;
using testing::Harness;
using testing::page_window;

// An emission hook on a signal of every webview, removed when the test ends. Hooks run before any
// handler, so they see what the layer's own handlers then settle. Made once GTK runs (in setup).
class Hook {
public:
    Hook(const char* signal, GSignalEmissionHook hook, gpointer data)
        : class_(g_type_class_ref(WEBKIT_TYPE_WEB_VIEW)),
          signal_(g_signal_lookup(signal, WEBKIT_TYPE_WEB_VIEW)),
          id_(g_signal_add_emission_hook(signal_, 0, hook, data, nullptr)) {}
    ~Hook() {
        g_signal_remove_emission_hook(signal_, id_);
        g_type_class_unref(class_);
    }
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;

private:
    gpointer class_;
    guint signal_;
    gulong id_;
};

// A path of the asset scheme that names no file and would run script wherever its text were shown
// as HTML.
constexpr const char* kPayloadPath =
    "/%3Cimg%20src%3Dx%20onerror%3D%22window.__KELMI_NATIVE__.invoke('report',{kind:'pwned'})%22%3E";

// Reads what the page shows once it has loaded: its address, type and text.
constexpr const char* kDescribe =
    "JSON.stringify({href: location.href, type: document.contentType, "
    "text: document.body ? document.body.textContent : null, api: typeof window.__KELMI_NATIVE__})";

TEST(LocalPages, AFailedLoadShowsOneFixedTextAndCarriesNoRights) {
    Harness h;
    h.assets["/start.html"] = "<script>window.__KELMI_NATIVE__.invoke('report', {kind: 'start'});</script>";
    struct Seen {
        std::vector<std::string> failures;  // the engine's errors, as the layer received them
        std::optional<json> shown;          // what the window showed after the failure
        std::vector<CallSite> callers;      // of calls made by the page shown then
    } seen;
    std::optional<Hook> failures;
    h.handler = [&](Invocation& call) {
        if (call.command != "probe") return false;
        seen.callers.push_back(call.caller);
        call.responder.resolve(nullptr);
        Application::instance()->exit(0);
        return true;
    };
    h.setup = [&](Application& app) -> Status {
        failures.emplace(
            "load-failed",
            [](GSignalInvocationHint*, guint, const GValue* params, gpointer data) -> gboolean {
                static_cast<Seen*>(data)->failures.emplace_back(
                    static_cast<const GError*>(g_value_get_boxed(&params[3]))->message);
                return TRUE;
            },
            &seen);
        auto built = app.build_window(page_window("main", "/start.html"));
        if (!built) return Err(built.error());
        g_signal_connect(built->webview(), "load-changed",
                         G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                             if (event != WEBKIT_LOAD_FINISHED ||
                                 std::string_view(webkit_web_view_get_uri(view)) != "about:blank") {
                                 return;
                             }
                             webkit_web_view_evaluate_javascript(
                                 view, kDescribe, -1, nullptr, nullptr, nullptr,
                                 [](GObject* source, GAsyncResult* result, gpointer data) {
                                     auto* seen = static_cast<Seen*>(data);
                                     g_autoptr(JSCValue) value = webkit_web_view_evaluate_javascript_finish(
                                         WEBKIT_WEB_VIEW(source), result, nullptr);
                                     g_autofree char* text = value ? jsc_value_to_string(value) : nullptr;
                                     seen->shown = json::parse(text ? text : "null", nullptr, false);
                                     // The page shown then may call, as any page can: with no rights.
                                     const std::string probe = "window.__KELMI_NATIVE__.invoke('probe');";
                                     webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(source),
                                                                         probe.c_str(), -1, nullptr, nullptr,
                                                                         nullptr, nullptr, nullptr);
                                 },
                                 data);
                         }),
                         &seen);
        return {};
    };
    h.on_report = [](const json& report, Application& app) {
        if (report["kind"] == "start") {
            EXPECT_TRUE(app.window("main")->navigate(asset_url(kPayloadPath)));
        }
    };
    auto code = h.run();
    ASSERT_TRUE(code) << code.error();
    ASSERT_EQ(*code, 0) << "timed out";

    // The scheme's answer names nothing of the address it was asked for.
    EXPECT_EQ(seen.failures, std::vector<std::string>{"not found"});
    // In place of the engine's error page: the one fixed text, as plain text, at about:blank.
    ASSERT_TRUE(seen.shown && seen.shown->is_object());
    EXPECT_EQ((*seen.shown)["href"], "about:blank");
    EXPECT_EQ((*seen.shown)["type"], "text/plain");
    EXPECT_EQ((*seen.shown)["text"], std::string(kLoadFailedText));
    EXPECT_TRUE(h.reports_of("pwned").empty());
    ASSERT_EQ(seen.callers.size(), 1u);
    EXPECT_FALSE(seen.callers[0].local);
    EXPECT_EQ(seen.callers[0].page_url, "about:blank");
}

// Each probe reports its number; what the layer said of its caller is kept beside it.
constexpr const char* kLocalPage = R"html(<!doctype html><html><body><script>
(async () => {
  const api = window.__KELMI_NATIVE__;
  await api.invoke("probe", {n: "served"});
  history.pushState(null, "", "/moved.html");
  await api.invoke("probe", {n: "moved"});
  await api.invoke("report", {kind: "local"});
})();
</script></body></html>)html";

std::string probe_page(const char* n, const char* kind) {
    return std::string("<script>window.__KELMI_NATIVE__.invoke('probe', {n: '") + n +
           "'}).then(() => window.__KELMI_NATIVE__.invoke('report', {kind: '" + kind + "'}));</script>";
}

TEST(LocalPages, OnlyADocumentTheSchemeServedSinceItsCommitIsLocal) {
    Harness h;
    h.assets["/local.html"] = kLocalPage;
    std::vector<std::pair<std::string, CallSite>> probes;
    h.handler = [&](Invocation& call) {
        if (call.command != "probe") return false;
        probes.emplace_back(call.args.value("n", ""), call.caller);
        call.responder.resolve(nullptr);
        return true;
    };
    h.setup = [](Application& app) -> Status {
        auto built = app.build_window(page_window("main", "/local.html"));
        return built ? Status{} : Status(Err(built.error()));
    };
    int locals = 0;
    h.on_report = [&](const json& report, Application& app) {
        WebKitWebView* view = app.window("main")->webview();
        if (report["kind"] == "local" && ++locals == 1) {
            // The very address the scheme served before, with other content that it did not serve.
            const std::string fake = probe_page("same address", "fake");
            webkit_web_view_load_html(view, fake.c_str(), asset_url("/local.html").c_str());
        } else if (report["kind"] == "fake") {
            webkit_web_view_load_html(view, probe_page("blank", "blank").c_str(), nullptr);
        } else if (report["kind"] == "blank") {
            EXPECT_TRUE(app.window("main")->navigate(asset_url("/local.html")));
        } else if (report["kind"] == "local") {
            app.exit(0);
        }
    };
    auto code = h.run();
    ASSERT_TRUE(code) << code.error();
    ASSERT_EQ(*code, 0) << "timed out";

    const std::string local = asset_url("/local.html");
    struct Want {
        const char* n;
        std::string url;
        bool local;
    };
    const Want want[] = {
        {"served", local, true},
        {"moved", asset_url("/moved.html"), true},  // the same document, moved within its origin
        {"same address", local, false},
        {"blank", "about:blank", false},
        {"served", local, true},  // served anew
        {"moved", asset_url("/moved.html"), true},
    };
    ASSERT_EQ(probes.size(), std::size(want));
    std::set<std::uint64_t> documents;
    for (std::size_t i = 0; i < probes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(probes[i].first, want[i].n);
        EXPECT_EQ(probes[i].second.page_url, want[i].url);
        EXPECT_EQ(probes[i].second.local, want[i].local);
        EXPECT_EQ(probes[i].second.window_label, "main");
        EXPECT_NE(probes[i].second.document, 0u);
        documents.insert(probes[i].second.document);
    }
    // A pushState keeps the document; every load that committed is a new one.
    EXPECT_EQ(probes[0].second.document, probes[1].second.document);
    EXPECT_EQ(documents.size(), 4u);
}

// A call's CallSite names its document; the window stops showing that document once another load
// commits in it, or once it closes.
TEST(CallSite, ACallStaysItsDocumentsAfterTheWindowMovesOn) {
    Harness h;
    h.assets["/a.html"] =
        "<script>window.__KELMI_NATIVE__.invoke('hold').catch(() => {});"
        "window.__KELMI_NATIVE__.invoke('report', {kind: 'a'});</script>";
    h.assets["/b.html"] = "<script>window.__KELMI_NATIVE__.invoke('report', {kind: 'b'});</script>";
    std::optional<Invocation> held;
    h.handler = [&](Invocation& call) {
        if (call.command != "hold") return false;
        held.emplace(std::move(call));
        return true;
    };
    h.setup = [](Application& app) -> Status {
        auto built = app.build_window(page_window("main", "/a.html"));
        return built ? Status{} : Status(Err(built.error()));
    };
    struct Shown {
        bool held_while_a = false;
        bool held_after_b = true;
        bool b_while_b = false;
        bool b_after_close = true;
    } shown;
    h.on_report = [&](const json& report, Application& app) {
        ASSERT_TRUE(held);
        const CallSite now = h.callers.back();  // the report's own caller
        if (report["kind"] == "a") {
            shown.held_while_a = held->window.shows(held->caller);
            EXPECT_EQ(now.document, held->caller.document);
            EXPECT_TRUE(held->window.navigate(asset_url("/b.html")));
        } else {
            shown.held_after_b = held->window.shows(held->caller);
            shown.b_while_b = held->window.shows(now);
            EXPECT_NE(now.document, held->caller.document);
            // Closed after this call has been answered, from the loop.
            app.post_to_main([&, now] {
                EXPECT_TRUE(held->window.close());
                shown.b_after_close = held->window.shows(now);
                Application::instance()->exit(0);
            });
        }
    };
    auto code = h.run();
    ASSERT_TRUE(code) << code.error();
    ASSERT_EQ(*code, 0) << "timed out";
    ASSERT_TRUE(held);
    // What the call captured stays as it was.
    EXPECT_EQ(held->caller.page_url, asset_url("/a.html"));
    EXPECT_TRUE(held->caller.local);
    EXPECT_TRUE(shown.held_while_a);
    EXPECT_FALSE(shown.held_after_b);
    EXPECT_TRUE(shown.b_while_b);
    EXPECT_FALSE(shown.b_after_close);
}

}  // namespace
}  // namespace kelmi::webview
