// What the layer lets count as the application's own page, who may bring the asset scheme into a
// window, and that a call belongs to the document that made it: in real webviews.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/glib_ptr.h"
#include "harness.h"

namespace kelmi::webview {
namespace {

using nlohmann::json;
using testing::Harness;
using testing::page_window;

// Runs `script` in the page's own world, as the page itself would.
void run_in_page(const Window& window, const std::string& script) {
    webkit_web_view_evaluate_javascript(window.webview(), script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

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
        call.app->exit(0);
        return true;
    };
    h.setup = [&](Application& app) -> Outcome {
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
        g_signal_connect(
            built->webview(), "load-changed",
            G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                if (event != WEBKIT_LOAD_FINISHED ||
                    std::string_view(webkit_web_view_get_uri(view)) != "about:blank") {
                    return;
                }
                webkit_web_view_evaluate_javascript(
                    view, kDescribe, -1, nullptr, nullptr, nullptr,
                    [](GObject* source, GAsyncResult* result, gpointer data) {
                        auto* seen = static_cast<Seen*>(data);
                        const auto value =
                            GObjectPtr<JSCValue>::adopt(webkit_web_view_evaluate_javascript_finish(
                                WEBKIT_WEB_VIEW(source), result, nullptr));
                        g_autofree char* text = value ? jsc_value_to_string(value.get()) : nullptr;
                        seen->shown = json::parse(text ? text : "null", nullptr, false);
                        // The page shown then may call, as any page can: with no rights.
                        const std::string probe = "window.__KELMI_NATIVE__.invoke('probe');";
                        webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(source), probe.c_str(), -1,
                                                            nullptr, nullptr, nullptr, nullptr, nullptr);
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
    h.setup = [](Application& app) -> Outcome {
        auto built = app.build_window(page_window("main", "/local.html"));
        return built ? Outcome{} : Outcome(Err(built.error()));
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

// Same-document changes (history.pushState and replaceState, a new fragment) keep the document
// and move its address to the one the engine shows, also where that holds a "%" that begins no
// escape, which the engine keeps as it stands.
constexpr const char* kMovingPage = R"html(<!doctype html><html><body><script>
(async () => {
  const api = window.__KELMI_NATIVE__;
  const moves = [
    () => history.pushState(null, "", "/plain.html"),
    () => history.pushState(null, "", "/a%zz"),
    () => { location.hash = "%"; },
    () => history.replaceState(null, "", "/b?q=%#%zz"),
  ];
  for (const move of moves) {
    move();
    await api.invoke("probe", {href: location.href});
  }
  await api.invoke("report", {kind: "moved", done: true});
})();
</script></body></html>)html";

TEST(CallSite, SameDocumentChangesMoveTheAddressAsTheEngineShowsIt) {
    Harness h;
    h.assets["/moving.html"] = kMovingPage;
    struct Probe {
        std::string href;  // as the page saw it
        CallSite caller;
        std::string page_url;
    };
    std::vector<Probe> probes;
    h.handler = [&](Invocation& call) {
        if (call.command != "probe") return false;
        probes.push_back({call.args.value("href", ""), call.caller, call.window.page_url().value_or("-")});
        call.responder.resolve(nullptr);
        return true;
    };
    h.setup = [](Application& app) -> Outcome {
        auto built = app.build_window(page_window("main", "/moving.html"));
        return built ? Outcome{} : Outcome(Err(built.error()));
    };
    auto code = h.run();
    ASSERT_TRUE(code) << code.error();
    ASSERT_FALSE(h.timed_out);

    const std::string want[] = {asset_url("/plain.html"), asset_url("/a%zz"), asset_url("/a%zz#%"),
                                asset_url("/b?q=%#%zz")};
    ASSERT_EQ(probes.size(), std::size(want));
    for (std::size_t i = 0; i < probes.size(); ++i) {
        SCOPED_TRACE(want[i]);
        EXPECT_EQ(probes[i].href, want[i]);
        EXPECT_EQ(probes[i].caller.page_url, want[i]);
        EXPECT_EQ(probes[i].page_url, want[i]);
        EXPECT_TRUE(probes[i].caller.local);
        EXPECT_EQ(probes[i].caller.document, probes[0].caller.document);
    }
}

// Answers every request on a loopback port with a redirect to `location`.
class Redirector {
public:
    explicit Redirector(std::string location) : location_(std::move(location)) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 8);
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~Redirector() {
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }
    Redirector(const Redirector&) = delete;
    Redirector& operator=(const Redirector&) = delete;
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/redirect"; }

private:
    void serve() {
        for (;;) {
            const int client = accept(listener_, nullptr, nullptr);
            if (client < 0) return;
            std::string request;
            char buffer[1024];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = read(client, buffer, sizeof buffer);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            const std::string answer = "HTTP/1.1 302 Found\r\nLocation: " + location_ +
                                       "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            (void)!write(client, answer.data(), answer.size());
            close(client);
        }
    }
    std::string location_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// A foreign document tries every way to bring the asset scheme into the window; each is asked of
// the navigation policy and refused there. Then a Local document does the same: allowed.
constexpr const char* kAttackPage = R"html(<!doctype html><html><head></head><body><script>
const target = "kelmi-app://localhost/target.html";
const routes = {
  href: () => { location.href = target; },
  replace: () => { location.replace(target); },
  refresh: () => {
    const m = document.createElement("meta");
    m.httpEquiv = "refresh";
    m.content = "0;url=" + target;
    document.head.appendChild(m);
  },
  form: () => {
    const f = document.createElement("form");
    f.method = "get";
    f.action = target;
    const i = document.createElement("input");
    i.name = "q";
    i.value = "<img src=x>";
    f.appendChild(i);
    document.body.appendChild(f);
    f.submit();
  },
  link: () => {
    const a = document.createElement("a");
    a.href = target;
    document.body.appendChild(a);
    a.click();
  },
  no_host: () => { location.href = "kelmi-app:target.html"; },
  other_host: () => { location.href = "kelmi-app://other/target.html"; },
  upper_case: () => { location.href = "KELMI-APP://localhost/target.html"; },
  new_window_link: () => {
    const a = document.createElement("a");
    a.href = target;
    a.target = "_blank";
    document.body.appendChild(a);
    a.click();
  },
  open_top: () => { window.open(target, "_top"); },
  frame: () => {
    const f = document.createElement("iframe");
    f.src = target;
    document.body.appendChild(f);
  },
  redirect: () => { location.href = "@REDIRECTOR@"; },
};
window.runRoute = (name) => routes[name]();
window.__KELMI_NATIVE__.invoke("report", {kind: "attacker", routes: Object.keys(routes)});
</script></body></html>)html";

struct Policy {
    std::vector<std::string> routes;  // in the order they are tried
    std::size_t next = 0;
    std::vector<std::string> passed;  // asset addresses the layer's policy let through
    std::vector<std::pair<std::string, std::string>> outcomes;  // route -> "refused" / "allowed"
    std::vector<int> types;                                     // the decision type of each route
    bool attacking = false;
    bool in_hub = false;     // the routes now run in the Local hub page
    std::string redirector;  // a web address that redirects to the asset scheme
    Window window;
};

const char* request_uri(WebKitPolicyDecision* decision) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    return webkit_uri_request_get_uri(request);
}

bool is_asset(const char* uri) {
    return g_ascii_strncasecmp(uri, "kelmi-app:", std::strlen("kelmi-app:")) == 0;
}

bool is_navigation(WebKitPolicyDecisionType type) {
    return type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION ||
           type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
}

void try_next_route(Policy& policy) {
    if (policy.next < policy.routes.size()) {
        run_in_page(policy.window, "runRoute(" + json(policy.routes[policy.next]).dump() + ");");
        return;
    }
    policy.attacking = false;
    if (!policy.in_hub) {
        // Next, a Local document in the window (it reports "hub").
        EXPECT_TRUE(policy.window.navigate(asset_url("/hub.html")));
    } else {
        // A Local document goes to the asset scheme itself: allowed (it reports "target").
        run_in_page(policy.window, "location.href = 'kelmi-app://localhost/target.html';");
    }
}

// From the Local hub page: a web address that redirects into the asset scheme is still refused,
// since the scheme's own loads never redirect.
void try_the_redirect_from_the_hub(Policy& policy) {
    policy.in_hub = true;
    policy.routes.emplace_back("redirect from a Local page");
    policy.attacking = true;
    run_in_page(policy.window, "location.href = " + json(policy.redirector).dump() + ";");
}

TEST(NavigationPolicy, OnlyTheLayerAndLocalDocumentsBringTheAssetSchemeIn) {
    const Redirector redirector(asset_url("/target.html"));
    std::string attack_page = kAttackPage;
    attack_page.replace(attack_page.find("@REDIRECTOR@"), std::strlen("@REDIRECTOR@"), redirector.url());
    Harness h;
    h.assets["/target.html"] = "<script>window.__KELMI_NATIVE__.invoke('report', {kind: 'target'});</script>";
    h.assets["/hub.html"] = "<script>window.__KELMI_NATIVE__.invoke('report', {kind: 'hub'});</script>";
    Policy policy;
    policy.redirector = redirector.url();
    // Every question of a window's navigation policy, before the layer answers it; once the
    // emission is over, the answer is known.
    std::optional<Hook> asked;
    h.setup = [&](Application& app) -> Outcome {
        asked.emplace(
            "decide-policy",
            [](GSignalInvocationHint*, guint, const GValue* params, gpointer data) -> gboolean {
                auto* policy = static_cast<Policy*>(data);
                const auto type = static_cast<WebKitPolicyDecisionType>(g_value_get_enum(&params[2]));
                if (!policy->attacking || !is_navigation(type)) return TRUE;
                auto* decision = WEBKIT_POLICY_DECISION(g_value_get_object(&params[1]));
                const std::string uri = request_uri(decision);
                if (!is_asset(uri.c_str())) return TRUE;
                policy->types.push_back(type);
                g_idle_add(
                    [](gpointer data) -> gboolean {
                        auto* policy = static_cast<Policy*>(data);
                        const bool allowed = !policy->passed.empty();
                        policy->passed.clear();
                        policy->outcomes.emplace_back(policy->routes[policy->next++],
                                                      allowed ? "allowed" : "refused");
                        try_next_route(*policy);
                        return G_SOURCE_REMOVE;
                    },
                    policy);
                return TRUE;
            },
            &policy);
        auto built = app.build_window(page_window("main", "/target.html"));
        if (!built) return Err(built.error());
        policy.window = *built;
        // As a user's click would: without it the engine itself blocks a new window before asking.
        webkit_settings_set_javascript_can_open_windows_automatically(
            webkit_web_view_get_settings(built->webview()), TRUE);
        // After the layer's own handler: reached only by what the layer let through.
        g_signal_connect(
            built->webview(), "decide-policy",
            G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                           gpointer data) -> gboolean {
                auto* policy = static_cast<Policy*>(data);
                if (policy->attacking && is_navigation(type) && is_asset(request_uri(decision))) {
                    policy->passed.emplace_back(request_uri(decision));
                }
                return FALSE;
            }),
            &policy);
        return {};
    };
    int targets = 0;
    h.on_report = [&](const json& report, Application& app) {
        if (report["kind"] == "target" && ++targets == 1) {
            // A foreign document in the window, loaded as the engine loads any web page.
            webkit_web_view_load_html(app.window("main")->webview(), attack_page.c_str(),
                                      "https://other.test/attack");
        } else if (report["kind"] == "attacker") {
            policy.routes = report["routes"].get<std::vector<std::string>>();
            policy.attacking = true;
            try_next_route(policy);
        } else if (report["kind"] == "hub") {
            try_the_redirect_from_the_hub(policy);
        } else if (report["kind"] == "target") {
            app.exit(0);
        }
    };
    auto code = h.run();
    ASSERT_TRUE(code) << code.error();
    ASSERT_EQ(*code, 0) << "timed out; routes tried: " << policy.outcomes.size();

    ASSERT_EQ(policy.outcomes.size(), 13u);
    for (const auto& [route, outcome] : policy.outcomes) EXPECT_EQ(outcome, "refused") << route;
    // A link to a new window asks as a new window; the rest as navigations of the window or its
    // frame. (window.open() of a new window asks for no policy: the engine asks for a new view,
    // which no window of the layer gives.)
    EXPECT_EQ(
        std::count(policy.types.begin(), policy.types.end(), WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION),
        1);
    // The target loaded twice: first as the layer's own load, then from the Local hub page; both
    // times it was the application's own.
    EXPECT_EQ(targets, 2);
    for (const auto& caller : h.callers) {
        if (caller.page_url == asset_url("/target.html")) {
            EXPECT_TRUE(caller.local);
        } else if (caller.page_url == "https://other.test/attack") {
            EXPECT_FALSE(caller.local);
        }
    }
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
    h.setup = [](Application& app) -> Outcome {
        auto built = app.build_window(page_window("main", "/a.html"));
        return built ? Outcome{} : Outcome(Err(built.error()));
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
            app.post_to_main([&, &application = app, now] {
                EXPECT_TRUE(held->window.close());
                shown.b_after_close = held->window.shows(now);
                application.exit(0);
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
