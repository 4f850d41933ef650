#include "app/signin/watch.h"

#include <pthread.h>

#include <exception>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "app/signin/signin_log.h"
#include "common/fatal.h"
#include "shared-signin/shared_dir.h"
#include "url/url.h"
#include "webview/application.h"

namespace kelmi::app {

std::atomic<std::int64_t> last_seen_signed_out_at{0};

namespace {

// "Does the window still exist": its address can be read. A window that is there but has no
// address yet still exists.
bool window_exists(const webview::Window& window) {
    const auto address = window.current_url();
    if (address) return true;
    const webview::Failure why = address.error().kind;
    return why != webview::Failure::window_gone && why != webview::Failure::main_loop_gone;
}

// Takes `marker` as handled when it is above the last value seen. Only the check that moves the
// value up to it gets true: a check of the same value at the same time (the watcher and the focus
// handler) gets false and leaves the reset to the first.
bool take_as_handled(std::int64_t marker) {
    std::int64_t seen = last_seen_signed_out_at.load();
    while (marker > seen) {
        if (last_seen_signed_out_at.compare_exchange_weak(seen, marker)) return true;
    }
    return false;
}

// Clears the browsing data (an error is ignored), then loads `start_url` when it parses. Off the
// main thread this waits for WebKit and answers whether the navigation went. On the main thread
// (the focus handler, inside a GTK signal) it only starts the clearing, so that no nested loop
// runs there; the navigation follows when WebKit is done, and the answer is whether the window
// is still there.
bool reset_window(const webview::Window& window, const std::string& start_url) {
    std::optional<std::string> address;
    if (auto parsed = url::parse(start_url)) address = parsed->href();
    webview::Window target = window;
    if (webview::Application::on_main_thread()) {
        target.clear_browsing_data_then([target, address](const webview::Outcome&) mutable {
            if (address) (void)target.navigate(*address);
        });
        return window_exists(window);
    }
    (void)target.clear_browsing_data();
    if (address) return static_cast<bool>(target.navigate(*address));
    return window_exists(window);
}

}  // namespace

bool check_signed_out_elsewhere(const webview::Window& window, const std::string& start_url) {
    const std::int64_t marker = signin::read_signed_out_at(signin::shared_dir());
    if (take_as_handled(marker)) {
        signin_log("signed out elsewhere: clearing this app's cookies and showing the sign-in wall");
        return reset_window(window, start_url);
    }
    return window_exists(window);
}

void signout_watcher_loop(webview::Window main_window, std::string start_url) {
    for (;;) {
        std::this_thread::sleep_for(SIGNOUT_WATCH_INTERVAL);
        if (!check_signed_out_elsewhere(main_window, start_url)) return;
    }
}

void on_main_window_event(const webview::Window& main_window, const std::string& start_url,
                          bool focus_gained) {
    if (!focus_gained) return;
    (void)check_signed_out_elsewhere(main_window, start_url);
}

void install_main_window_event_handler(const webview::Window& main_window, const std::string& start_url) {
    // The handler holds a handle of the window it belongs to; the layer drops its handlers with
    // the window, so the two do not keep each other alive.
    webview::Window handle = main_window;
    handle.on_focus_change(
        [handle, start_url](bool gained) { on_main_window_event(handle, start_url, gained); });
}

void start_signout_watcher(const webview::Window& main_window, const std::string& start_url) {
    try {
        std::thread([main_window, start_url]() mutable {
            // Named, so that it can be told apart in /proc/<pid>/task/*/comm.
            pthread_setname_np(pthread_self(), "kelmi-signout");
            signout_watcher_loop(std::move(main_window), std::move(start_url));
        }).detach();
    } catch (const std::exception& e) {
        fatal("the signed-out watcher could not be started: ", e.what());
    }
}

}  // namespace kelmi::app
