// Windows, the application's loop and threads, and the asset scheme, in a real desktop session
// (Xvfb with openbox).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <thread>

#include "common/glib_ptr.h"
#include "harness.h"

namespace kelmi::webview {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Harness;
using testing::page_window;
using testing::xid_of;

constexpr const char* kBlankPage = "<!doctype html><html><body>blank</body></html>";

// Polls `done` (on the calling thread) every 20 ms until it holds or `limit` passes: long, as the
// machine may be busy; a wait ends as soon as `done` holds.
template <class F>
bool wait_until(F done, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::string run_tool(const std::string& command) {
    g_autofree char* out = nullptr;
    GErrorPtr error;
    if (!g_spawn_command_line_sync(command.c_str(), &out, nullptr, nullptr, error.out()))
        return error->message;
    return out ? out : "";
}

std::string xprop(unsigned long xid, const char* properties) {
    return run_tool("xprop -id " + std::to_string(xid) + " " + properties);
}

// Every operation of a Window, each giving its error, or nothing when it succeeded.
std::vector<std::pair<const char*, std::function<std::optional<Error>(Window&)>>> all_operations() {
    auto text = [](const auto& result) -> std::optional<Error> {
        if (result) return std::nullopt;
        return result.error();
    };
    return {
        {"show", [=](Window& w) { return text(w.show()); }},
        {"focus", [=](Window& w) { return text(w.focus()); }},
        {"close", [=](Window& w) { return text(w.close()); }},
        {"set_decorations", [=](Window& w) { return text(w.set_decorations(false)); }},
        {"maximize", [=](Window& w) { return text(w.maximize()); }},
        {"unmaximize", [=](Window& w) { return text(w.unmaximize()); }},
        {"set_fullscreen", [=](Window& w) { return text(w.set_fullscreen(true)); }},
        {"set_inner_size", [=](Window& w) { return text(w.set_inner_size(300, 200)); }},
        {"center", [=](Window& w) { return text(w.center()); }},
        {"wait_restored", [=](Window& w) { return text(w.wait_restored(1s)); }},
        {"wait_resized", [=](Window& w) { return text(w.wait_resized(1s)); }},
        {"navigate", [=](Window& w) { return text(w.navigate(asset_url("/blank.html"))); }},
        {"clear_browsing_data", [=](Window& w) { return text(w.clear_browsing_data()); }},
        {"current_url", [=](Window& w) { return text(w.current_url()); }},
        {"page_url", [=](Window& w) { return text(w.page_url()); }},
        {"is_maximized", [=](Window& w) { return text(w.is_maximized()); }},
        {"is_fullscreen", [=](Window& w) { return text(w.is_fullscreen()); }},
        {"is_focused", [=](Window& w) { return text(w.is_focused()); }},
        {"is_visible", [=](Window& w) { return text(w.is_visible()); }},
        {"is_decorated", [=](Window& w) { return text(w.is_decorated()); }},
        {"title", [=](Window& w) { return text(w.title()); }},
        {"inner_size", [=](Window& w) { return text(w.inner_size()); }},
        {"scale_factor", [=](Window& w) { return text(w.scale_factor()); }},
    };
}

TEST(Window, ClosedWindowReportsGoneOnEveryThreadAndTheLastCloseEndsTheRun) {
    Harness h;
    h.assets["/blank.html"] = kBlankPage;
    Window window;
    std::thread worker;
    std::vector<std::pair<std::string, std::optional<Error>>> from_worker;
    bool registered_after_close = true;
    h.setup = [&](Application& app) -> Outcome {
        auto built = app.build_window(page_window("only", "/blank.html"));
        if (!built) return Err(built.error());
        window = *built;
        worker = std::thread([&, &a = app] {
            std::this_thread::sleep_for(100ms);
            EXPECT_TRUE(window.close());
            registered_after_close = a.window("only").has_value();
            for (auto& [name, op] : all_operations()) from_worker.emplace_back(name, op(window));
        });
        return {};
    };
    auto app = Application::create(h.spec());
    ASSERT_TRUE(app) << app.error();
    auto code = (*app)->run();
    worker.join();
    ASSERT_TRUE(code) << code.error();
    EXPECT_FALSE(h.timed_out);
    EXPECT_EQ(*code, 0);  // the last window closed
    EXPECT_FALSE(registered_after_close);
    EXPECT_FALSE(window.alive());
    EXPECT_EQ(window.webview(), nullptr);
    const Error gone(Failure::window_gone);
    for (const auto& [name, error] : from_worker) EXPECT_EQ(error, gone) << name << " (worker)";
    for (auto& [name, op] : all_operations()) EXPECT_EQ(op(window), gone) << name << " (main)";
    Window none;
    EXPECT_EQ(none.show().error(), gone);
    if (h.timer) g_source_remove(h.timer);
}

TEST(Window, AttributesAndOperationsUnderAWindowManager) {
    Harness h;
    h.assets["/blank.html"] = kBlankPage;
    std::vector<unsigned char> pixels(32 * 32 * 4, 0);
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        pixels[i + 1] = 173;  // green, opaque
        pixels[i + 3] = 255;
    }
    Window main, hidden;
    std::thread worker;
    h.setup = [&](Application& app) -> Outcome {
        auto spec = page_window("main", "/blank.html");
        spec.title = "attrs ✓";
        spec.width = 1280;
        spec.height = 800;
        spec.min_size = std::make_pair(480, 360);
        spec.maximized = true;
        auto built = app.build_window(spec);
        if (!built) return Err(built.error());
        main = *built;
        auto hidden_spec = page_window("hidden", "/blank.html");
        hidden_spec.visible = false;
        hidden_spec.focused = false;
        auto second = app.build_window(hidden_spec);
        if (!second) return Err(second.error());
        hidden = *second;
        worker = std::thread([&, &a = app] {
            EXPECT_TRUE(wait_until([&] { return main.is_maximized().value_or(false); }));
            const auto xid = xid_of(a, main);
            const std::string props = xprop(xid, "WM_CLASS WM_NORMAL_HINTS _NET_WM_STATE _NET_WM_NAME");
            EXPECT_NE(props.find(R"(WM_CLASS(STRING) = "kelmi-webview-test", "kelmi-webview-test")"),
                      std::string::npos)
                << props;
            EXPECT_NE(props.find("program specified minimum size: 480 by 360"), std::string::npos) << props;
            EXPECT_NE(props.find("_NET_WM_STATE_MAXIMIZED_VERT"), std::string::npos) << props;
            EXPECT_NE(props.find("_NET_WM_STATE_MAXIMIZED_HORZ"), std::string::npos) << props;
            EXPECT_NE(props.find("attrs ✓"), std::string::npos) << props;
            // The default icon, given to a window that sets none.
            EXPECT_NE(xprop(xid, "_NET_WM_ICON").find("Icon (32 x 32)"), std::string::npos);
            EXPECT_EQ(main.title().value_or(""), "attrs ✓");
            EXPECT_EQ(main.scale_factor().value_or(0), 1.0);
            EXPECT_TRUE(wait_until([&] { return main.is_focused().value_or(false); }));

            EXPECT_FALSE(hidden.is_visible().value_or(true));
            EXPECT_TRUE(hidden.show());
            EXPECT_TRUE(hidden.is_visible().value_or(false));

            EXPECT_TRUE(main.unmaximize());
            EXPECT_EQ(main.wait_restored(30s).value_or(false), true);
            EXPECT_FALSE(main.is_maximized().value_or(true));
            EXPECT_TRUE(main.set_inner_size(500, 400));
            EXPECT_EQ(main.wait_resized(30s).value_or(false), true);
            EXPECT_EQ(main.inner_size().value_or(std::make_pair(0, 0)), std::make_pair(500, 400));
            EXPECT_TRUE(main.center());
            // Centred on the 1280 x 800 screen, give or take the frame.
            EXPECT_TRUE(wait_until([&] {
                const std::string info = run_tool("xwininfo -id " + std::to_string(xid));
                int x = -1, y = -1;
                const auto at = info.find("Absolute upper-left X:");
                const auto at_y = info.find("Absolute upper-left Y:");
                if (at == std::string::npos || at_y == std::string::npos) return false;
                x = std::stoi(info.substr(at + 22));
                y = std::stoi(info.substr(at_y + 22));
                return std::abs(x + 250 - 640) <= 8 && std::abs(y + 200 - 400) <= 24;
            }));

            EXPECT_TRUE(main.set_decorations(false));
            EXPECT_FALSE(main.is_decorated().value_or(true));
            EXPECT_TRUE(wait_until(
                [&] { return xprop(xid, "_NET_FRAME_EXTENTS").find("= 0, 0, 0, 0") != std::string::npos; }));
            EXPECT_TRUE(main.set_decorations(true));
            EXPECT_TRUE(main.set_fullscreen(true));
            EXPECT_TRUE(wait_until([&] { return main.is_fullscreen().value_or(false); }));
            EXPECT_TRUE(main.set_fullscreen(false));
            EXPECT_TRUE(wait_until([&] { return !main.is_fullscreen().value_or(true); }));
            a.exit(0);
        });
        return {};
    };
    AppSpec spec = h.spec();
    spec.default_icon = Icon{32, 32, pixels};
    auto app = Application::create(std::move(spec));
    ASSERT_TRUE(app) << app.error();
    auto code = (*app)->run();
    worker.join();
    if (h.timer) g_source_remove(h.timer);
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(*code, 0) << "timed out";
}

// With client-side decorations GTK draws the title bar in the window's own surface, and the window
// manager answers a resize with the size of that surface, not of the content: the answer still
// counts as the one to the size asked for, and the wait ends with it rather than at its bound. So
// for a window resized while shown and for one resized before it was ever shown.
TEST(Window, AResizeIsAnsweredUnderClientSideDecorations) {
    struct Case {
        const char* label;
        bool resized_before_shown;
        std::pair<int, int> size;
    };
    struct Seen {
        bool client_side = false;
        std::pair<int, int> margin{0, 0};  // of the surface around the content
        std::optional<Result<bool, Error>> resized;
        std::pair<int, int> got{0, 0};
    };
    const std::vector<Case> cases = {{"shown", false, {500, 400}}, {"unshown", true, {520, 380}}};
    std::vector<Seen> seen(cases.size());
    Harness h;
    h.assets["/blank.html"] = kBlankPage;
    std::thread worker;
    h.setup = [&](Application& app) -> Outcome {
        std::vector<Window> windows;
        for (const Case& c : cases) {
            auto spec = page_window(c.label, "/blank.html");
            spec.visible = false;  // the title bar goes in before the window is realized
            auto built = app.build_window(spec);
            if (!built) return Err(built.error());
            // A header bar is client-side decoration even where GTK_CSD=1 is not taken (a screen
            // without a compositor, as here).
            GtkWidget* header = gtk_header_bar_new();
            gtk_widget_show(header);
            gtk_window_set_titlebar(built->gtk_window(), header);
            windows.push_back(*built);
        }
        worker = std::thread([&, &a = app, windows]() mutable {
            for (std::size_t i = 0; i < cases.size(); ++i) {
                const Case& c = cases[i];
                Seen& s = seen[i];
                Window& window = windows[i];
                if (c.resized_before_shown) {
                    EXPECT_TRUE(window.set_inner_size(c.size.first, c.size.second));
                }
                EXPECT_TRUE(window.focus());
                EXPECT_TRUE(wait_until([&] { return window.is_focused().value_or(false); })) << c.label;
                if (!c.resized_before_shown) {
                    EXPECT_TRUE(window.set_inner_size(c.size.first, c.size.second));
                }
                // Far longer than an answer takes: a wait that misses the answer ends only here.
                s.resized = window.wait_resized(20s);
                s.got = window.inner_size().value_or(std::make_pair(0, 0));
                a.run_on_main([&] {
                    GtkWidget* widget = GTK_WIDGET(window.gtk_window());
                    GtkStyleContext* style = gtk_widget_get_style_context(widget);
                    s.client_side = gtk_style_context_has_class(style, "csd") ||
                                    gtk_style_context_has_class(style, "solid-csd");
                    GdkWindow* surface = gtk_widget_get_window(widget);
                    s.margin = {gdk_window_get_width(surface) - s.got.first,
                                gdk_window_get_height(surface) - s.got.second};
                });
            }
            a.exit(0);
        });
        return {};
    };
    auto code = h.run();
    worker.join();
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(*code, 0) << "timed out";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const Seen& s = seen[i];
        EXPECT_TRUE(s.client_side) << c.label;
        EXPECT_GT(s.margin.second, 0) << c.label;  // the title bar, at least
        ASSERT_TRUE(s.resized) << c.label;
        ASSERT_TRUE(*s.resized) << c.label << ": " << s.resized->error();
        EXPECT_TRUE(**s.resized) << c.label << ": the answer was not taken for the size asked for";
        EXPECT_EQ(s.got, c.size) << c.label;
    }
}

TEST(Window, FocusChangesReachTheHandler) {
    Harness h;
    h.assets["/blank.html"] = kBlankPage;
    std::vector<bool> changes;
    std::thread worker;
    h.setup = [&](Application& app) -> Outcome {
        auto a = app.build_window(page_window("a", "/blank.html"));
        auto b = app.build_window(page_window("b", "/blank.html"));
        if (!a || !b) return Err(Error(Failure::setup, "build failed"));
        worker = std::thread([&, &application = app, a = *a, b = *b]() mutable {
            EXPECT_TRUE(wait_until([&] { return b.is_focused().value_or(false); }));
            a.on_focus_change([&](bool gained) { changes.push_back(gained); });
            EXPECT_TRUE(a.focus());
            EXPECT_TRUE(wait_until([&] { return a.is_focused().value_or(false); }));
            EXPECT_TRUE(b.focus());
            EXPECT_TRUE(wait_until([&] { return b.is_focused().value_or(false); }));
            application.exit(0);
        });
        return {};
    };
    auto code = h.run();
    worker.join();
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(*code, 0) << "timed out";
    EXPECT_EQ(changes, (std::vector<bool>{true, false}));
}

// Each load stores a value in a database and reports what it found there first, once the store
// has committed the value (local storage gives no such moment: its writes reach the store some
// time after the page has gone on, and a clear made at once could come before them).
constexpr const char* kStorePage = R"html(<!doctype html><html><body><script>
const open = indexedDB.open("t", 1);
open.onupgradeneeded = () => open.result.createObjectStore("s");
open.onsuccess = () => {
  const db = open.result;
  const read = db.transaction("s").objectStore("s").get("x");
  read.onsuccess = () => {
    const before = read.result === undefined ? null : read.result;
    const write = db.transaction("s", "readwrite");
    write.objectStore("s").put("1", "x");
    write.oncomplete = () => {
      db.close();
      window.__KELMI_NATIVE__.invoke("report", {kind: "store", before});
    };
  };
};
</script></body></html>)html";

TEST(Window, ClearBrowsingDataFromAWorkerAndFromTheMainThread) {
    Harness h;
    h.assets["/store.html"] = kStorePage;
    std::thread worker;
    std::optional<Outcome> from_worker, from_main;  // nothing until run
    h.setup = [](Application& app) -> Outcome {
        auto built = app.build_window(page_window("main", "/store.html"));
        return built ? Outcome{} : Outcome(Err(built.error()));
    };
    h.on_report = [&](const json& report, Application& app) {
        auto window = *app.window("main");
        switch (h.reports.size()) {
            case 1:  // cleared from a task-like thread, while the loop runs
                worker = std::thread([&, window]() mutable {
                    from_worker = window.clear_browsing_data();
                    EXPECT_TRUE(window.navigate(asset_url("/store.html")));
                });
                break;
            case 2:  // cleared on the main thread, inside a page call
                EXPECT_TRUE(report["before"].is_null());
                from_main = window.clear_browsing_data();
                EXPECT_TRUE(window.navigate(asset_url("/store.html")));
                break;
            default:
                app.exit(0);
        }
    };
    auto code = h.run();
    if (worker.joinable()) worker.join();
    ASSERT_TRUE(code) << code.error();
    ASSERT_EQ(*code, 0) << "timed out";
    ASSERT_TRUE(from_worker && from_main);
    EXPECT_TRUE(*from_worker) << from_worker->error();
    EXPECT_TRUE(*from_main) << from_main->error();
    ASSERT_EQ(h.reports.size(), 3u);
    for (const auto& report : h.reports) EXPECT_TRUE(report["before"].is_null()) << report.dump();
}

// The native side starts loading another address (which never answers) while the page keeps
// calling: admission must go on seeing the document that sends the calls, not the address being
// loaded, which the webview already reports as its own.
TEST(Window, AdmissionSeesTheDocumentNotTheAddressBeingLoaded) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 16), 0);  // accepted by the kernel, never answered
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string target = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/hang";

    Harness h;
    h.assets["/start.html"] = R"html(<!doctype html><html><body><script>
const api = window.__KELMI_NATIVE__;
const probe = () => {
  api.invoke("probe", {}).catch(() => {});
  setTimeout(probe, 5);
};
api.invoke("report", {kind: "loaded"}).then(probe);
</script></body></html>)html";
    h.admit = [&](std::string_view key, const CallSite& caller) -> Status {
        if (key == "report" || std::string_view(caller.page_url).starts_with("http://127.0.0.1")) return {};
        return Err(std::string("refused"));
    };
    h.handler = [](Invocation& call) {
        ADD_FAILURE() << "admitted " << call.command;
        return false;
    };
    struct Seen {
        Application* app = nullptr;
        int probes_at_navigation = 0;
        std::vector<std::string> urls;
    } seen;
    auto probes = [&h] {
        int n = 0;
        for (const auto& [key, url] : h.admissions) n += key == "probe";
        return n;
    };
    h.setup = [](Application& app) -> Outcome {
        auto spec = page_window("main", "/start.html");
        spec.url = "kelmi-app://other/start.html";
        auto built = app.build_window(spec);
        return built ? Outcome{} : Outcome(Err(built.error()));
    };
    // Once the page runs: start loading the address that never answers, then look at both
    // addresses while the page goes on calling, then end.
    h.on_report = [&](const json&, Application& app) {
        EXPECT_TRUE(app.window("main")->navigate(target));
        seen.app = &app;
        seen.probes_at_navigation = probes();
        g_timeout_add(
            400,
            [](gpointer data) -> gboolean {
                auto* seen = static_cast<Seen*>(data);
                auto window = seen->app->window("main");
                seen->urls = {window->current_url().value_or("-"), window->page_url().value_or("-")};
                return G_SOURCE_REMOVE;
            },
            &seen);
        g_timeout_add(
            800,
            [](gpointer data) -> gboolean {
                static_cast<Application*>(data)->exit(0);
                return G_SOURCE_REMOVE;
            },
            &app);
    };
    auto code = h.run();
    close(listener);
    ASSERT_TRUE(code) << code.error();
    ASSERT_EQ(*code, 0);
    for (const auto& [key, url] : h.admissions) {
        if (key == "probe") {
            EXPECT_EQ(url, "kelmi-app://other/start.html");
        }
    }
    EXPECT_GT(probes() - seen.probes_at_navigation, 20);  // calls made while the load was pending
    EXPECT_EQ(seen.urls, (std::vector<std::string>{target, "kelmi-app://other/start.html"}));
}

TEST(Application, ExitAndRunOnMainFromAWorkerThread) {
    Harness h;
    h.assets["/blank.html"] = kBlankPage;
    std::thread worker;
    bool ran_on_main = false, first_exit = false, second_exit = true;
    h.setup = [&](Application& app) -> Outcome {
        auto built = app.build_window(page_window("main", "/blank.html"));
        if (!built) return Err(built.error());
        EXPECT_TRUE(Application::on_main_thread());
        worker = std::thread([&, &a = app] {
            EXPECT_FALSE(Application::on_main_thread());
            EXPECT_TRUE(a.run_on_main([&] { ran_on_main = Application::on_main_thread(); }));
            first_exit = a.exit(7);
            second_exit = a.exit(8);
        });
        return {};
    };
    auto app = Application::create(h.spec());
    ASSERT_TRUE(app) << app.error();
    auto code = (*app)->run();
    worker.join();
    if (h.timer) g_source_remove(h.timer);
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(*code, 7);
    EXPECT_TRUE(ran_on_main);
    EXPECT_TRUE(first_exit);
    EXPECT_FALSE(second_exit);

    // Once the loop has ended, other threads get an answer at once instead of waiting.
    auto window = *(*app)->window("main");
    std::thread after([&] {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE((*app)->run_on_main([] {}));
        EXPECT_EQ(window.show().error(), Error(Failure::main_loop_gone));
        EXPECT_EQ(window.clear_browsing_data().error(), Error(Failure::main_loop_gone));
        EXPECT_FALSE((*app)->exit(1));
        // Waiting would never end (nothing runs the loop): any bound tells the two apart.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    });
    after.join();
    EXPECT_FALSE((*app)->run());  // once only
    app->reset();
    EXPECT_EQ(window.show().error(), Error(Failure::window_gone));
    EXPECT_TRUE(Application::create(AppSpec{})) << "the process has no application left";
}

TEST(Application, ExitDuringSetupEndsTheRunOnceTheLoopStarts) {
    Harness h;
    bool delivered = false;
    h.setup = [&](Application& app) -> Outcome {
        delivered = app.exit(3);
        return {};
    };
    auto code = h.run();
    ASSERT_TRUE(code) << code.error();
    EXPECT_TRUE(delivered);
    EXPECT_EQ(*code, 3);
}

// A thread that may outlive the application (the exit after an installer starts) holds an exit
// handle: it ends its own application's loop from any thread, and does nothing once that
// application is gone, not even to a later one.
TEST(Application, AnExitHandleReachesItsApplicationOnlyWhileItExists) {
    EXPECT_FALSE(ExitHandle().exit(0));
    ExitHandle first;
    {
        Harness h;
        std::thread worker;
        bool delivered = false;
        h.setup = [&](Application& app) -> Outcome {
            first = app.exit_handle();
            worker = std::thread([&] { delivered = first.exit(3); });
            return {};
        };
        auto code = h.run();
        worker.join();
        ASSERT_TRUE(code) << code.error();
        EXPECT_TRUE(delivered);
        EXPECT_EQ(*code, 3);
    }
    EXPECT_FALSE(first.exit(4));
    Harness h;
    bool late = true;
    h.setup = [&](Application& app) -> Outcome {
        late = first.exit(5);
        app.exit(0);
        return {};
    };
    auto code = h.run();
    ASSERT_TRUE(code) << code.error();
    EXPECT_FALSE(late);
    EXPECT_EQ(*code, 0);
}

// A task still blocked when the application goes does not hold up the exit, and what it holds
// stays safe to use afterwards.
TEST(Application, DestroyedPromptlyWhileATaskIsStillBlocked) {
    Harness h;
    h.assets["/blank.html"] = kBlankPage;
    std::atomic<bool> started{false}, release{false};
    std::promise<Outcome> late;
    h.setup = [&](Application& app) -> Outcome {
        auto built = app.build_window(page_window("main", "/blank.html"));
        if (!built) return Err(built.error());
        app.runtime().spawn([&, window = *built]() mutable {
            started = true;
            while (!release) std::this_thread::sleep_for(5ms);
            late.set_value(window.show());
        });
        // Queued work is dropped when the runtime stops: this one must be running by then.
        EXPECT_TRUE(wait_until([&] { return started.load(); }));
        app.exit(0);
        return {};
    };
    auto app = Application::create(h.spec());
    ASSERT_TRUE(app) << app.error();
    ASSERT_TRUE((*app)->run());
    if (h.timer) g_source_remove(h.timer);
    ::testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    app->reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // the task is released only afterwards
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("exit: tasks still running are left behind"),
              std::string::npos);
    release = true;
    auto result = late.get_future();
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    const Outcome shown = result.get();
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error(), Error(Failure::window_gone));
}

struct Counter {
    int value;
};

TEST(Application, SetupFailuresLabelsAndManagedState) {
    Harness h;
    h.assets["/blank.html"] = kBlankPage;
    h.setup = [](Application& app) -> Outcome {
        EXPECT_EQ(app.manage(std::make_unique<Counter>(Counter{1})).value, 1);
        EXPECT_EQ(app.manage(std::make_unique<Counter>(Counter{2})).value, 1);  // the first stays
        EXPECT_EQ(app.state<Counter>()->value, 1);
        EXPECT_EQ(app.state<int>(), nullptr);
        EXPECT_EQ(app.package().name, "Test-app");
        EXPECT_FALSE(Application::create(AppSpec{}));  // one per process

        EXPECT_TRUE(app.build_window(page_window("x", "/blank.html")));
        auto twice = app.build_window(page_window("x", "/blank.html"));
        EXPECT_FALSE(twice);
        if (!twice) {
            EXPECT_EQ(twice.error(), Error(Failure::label_taken, "x"));
        }
        auto unnamed = app.build_window(page_window("", "/blank.html"));
        EXPECT_FALSE(unnamed);
        EXPECT_EQ(app.windows().size(), 1u);
        return Err(Error(Failure::setup, "setup failed on purpose"));
    };
    auto code = h.run();
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error(), Error(Failure::setup, "setup failed on purpose"));

    AppSpec bad_icon;
    std::vector<unsigned char> short_pixels(10);
    bad_icon.default_icon = Icon{32, 32, short_pixels};
    EXPECT_FALSE(Application::create(std::move(bad_icon)));
}

TEST(Assets, PagesFromTheTableAndMissingOnesFail) {
    Harness h;
    h.assets["/index.html"] = R"html(<!doctype html><html><body><script>
(async () => {
  const found = await fetch("/data.json").then((r) => r.text(), (e) => "failed: " + e);
  const missing = await fetch("/nope.js").then((r) => "status " + r.status, () => "failed");
  await window.__KELMI_NATIVE__.invoke("report", {kind: "index", path: location.pathname, found, missing});
})();
</script></body></html>)html";
    h.assets["/data.json"] = R"({"b":1,"a":2})";
    // Ends once the page has reported and the missing page's load has failed, in either order.
    struct Ending {
        Application* app = nullptr;
        std::string failure;
        bool reported = false;
        void end_when_complete() {
            if (reported && !failure.empty()) app->exit(0);
        }
    } outcome;
    // The layer settles every failed load itself, so the engine's error is seen by a hook, before
    // any handler.
    guint failed_signal = 0;
    gulong hook = 0;
    h.setup = [&](Application& app) -> Outcome {
        outcome.app = &app;
        auto missing = app.build_window(page_window("missing", "/missing.html"));
        if (!missing) return Err(missing.error());
        // Its load fails later, from the loop.
        failed_signal = g_signal_lookup("load-failed", WEBKIT_TYPE_WEB_VIEW);
        hook = g_signal_add_emission_hook(
            failed_signal, 0,
            [](GSignalInvocationHint*, guint, const GValue* params, gpointer data) -> gboolean {
                auto* seen = static_cast<Ending*>(data);
                seen->failure = static_cast<const GError*>(g_value_get_boxed(&params[3]))->message;
                seen->end_when_complete();
                return TRUE;
            },
            &outcome, nullptr);
        auto spec = page_window("root", "/");
        spec.url = "kelmi-app://localhost/";
        auto root = app.build_window(spec);
        return root ? Outcome{} : Outcome(Err(root.error()));
    };
    h.on_report = [&](const json&, Application&) {
        outcome.reported = true;
        outcome.end_when_complete();
    };
    auto code = h.run();
    if (hook) g_signal_remove_emission_hook(failed_signal, hook);
    ASSERT_TRUE(code) << code.error();
    EXPECT_FALSE(h.timed_out);
    EXPECT_EQ(outcome.failure, "not found");  // nothing of the address
    auto index = h.reports_of("index");
    ASSERT_EQ(index.size(), 1u);
    EXPECT_EQ(index[0]["path"], "/");
    EXPECT_EQ(index[0]["found"], R"({"b":1,"a":2})");
    EXPECT_EQ(index[0]["missing"], "failed");
}

}  // namespace
}  // namespace kelmi::webview
