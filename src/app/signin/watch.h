#pragma once
// The signed-out watch: every sign-out everywhere (here or in another of the maker's apps) writes a
// larger value into "signed-out-at" in the shared directory; when this app sees a value above the
// last one it acted on, it clears the main window's browsing data and loads its start address
// again, where the web app shows its sign-in. It checks every 1.5 s on a thread of its own and
// whenever the main window gains the focus.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace kelmi::webview {
class Window;
}

namespace kelmi::app {

inline constexpr std::chrono::milliseconds SIGNOUT_WATCH_INTERVAL{1500};

// The newest marker value this process acted on or took as handled; 0 at start. Written by atomic
// exchange by the start-up hand-off (the value at start) and by kelmi_signin_forget_here (the
// value its own sign-out left), and by compare-exchange by check_signed_out_elsewhere when it acts.
extern std::atomic<std::int64_t> last_seen_signed_out_at;

// Reads the marker (no lock). When it is above last_seen_signed_out_at, the one check that moves
// last_seen_signed_out_at up to it (a compare-exchange: two checks of one value make one reset)
// logs, clears the window's browsing data (an error is ignored) and navigates the window to
// `start_url`; the result is whether that navigation succeeded. Otherwise, or when `start_url`
// does not parse, the result is whether the window still exists. On the main thread the clearing
// is only started (no nested loop inside a GTK handler) and the navigation follows when it is
// done; the result is then whether the window still exists.
bool check_signed_out_elsewhere(const webview::Window& window, const std::string& start_url);

// The watcher thread's body: sleeps SIGNOUT_WATCH_INTERVAL, checks, and again, until a check
// returns false (the window is gone); then it ends.
void signout_watcher_loop(webview::Window main_window, std::string start_url);

// The main window's event handler: a check when the window gained the focus; every other event
// (focus lost included) is ignored.
void on_main_window_event(const webview::Window& main_window, const std::string& start_url,
                          bool focus_gained);

// Registers on_main_window_event for `main_window`'s focus changes.
void install_main_window_event_handler(const webview::Window& main_window, const std::string& start_url);

// Starts signout_watcher_loop on a detached thread (default stack; nobody joins or stops it). A
// thread the system refuses to start ends the program.
void start_signout_watcher(const webview::Window& main_window, const std::string& start_url);

}  // namespace kelmi::app
