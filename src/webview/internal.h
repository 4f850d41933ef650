#pragma once
// What the layer's own sources share: the application core and the state behind a Window handle.
// Not for use outside src/webview.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <typeindex>
#include <vector>

#include "common/glib_ptr.h"
#include "webview/application.h"

namespace kelmi::webview::detail {

// The name of the page API's message channel (window.webkit.messageHandlers.<name>).
inline constexpr const char* kChannel = "kelmiIpc";
// The bare measurement channel, registered only with KELMI_BENCH_BARE=1.
inline constexpr const char* kBareChannel = "kelmiBare";

struct AppCore;
struct WindowState;

// A caller waiting for the window manager to answer (see Window::wait_restored): checked on the
// main thread after each configure and window-state event of its window, until it holds, its
// bound passes or the window goes.
struct ManagerWait {
    bool (*settled)(WindowState& state) = nullptr;
    std::function<void(Result<bool, Error>)> finish;  // called once, on the main thread
    WindowState* state = nullptr;
    guint timer = 0;  // the bound
};

// One window with its webview. Owned by the application's label map while the GtkWindow exists,
// and by every Window handle. The GTK pointers are used on the main thread only and become null
// when the window is destroyed; `alive` may be read anywhere.
struct WindowState : std::enable_shared_from_this<WindowState> {
    std::string label;
    std::string key;  // the secret of this window's page API; never leaves the layer but in its script
    std::atomic<bool> alive{true};

    AppCore* app = nullptr;  // valid while alive
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    GObjectPtr<WebKitUserContentManager> content;

    // The document the view shows: a new one (with a new number) when a main-frame load commits,
    // its address updated on same-document changes; during a provisional load it stays the page
    // that can still send messages.
    struct Document {
        std::string url;           // empty until a load has committed
        bool local = false;        // answered by the asset scheme with an embedded file
        std::uint64_t number = 0;  // unique in the process; 0 before the first commit
    } document;
    bool provisional = false;
    // Addresses (without fragment) that the asset scheme answered with an embedded file for this
    // view since the last commit: a commit at one of them is the application's own document.
    std::vector<std::string> served;
    // Asset-scheme addresses (without fragment) that the layer itself has started loading and the
    // navigation policy has not seen yet: only these, and loads started by a Local document, may
    // bring the asset scheme into the view.
    std::deque<std::string> native_asset_loads;
    std::set<std::string, std::less<>> listened_events;  // by the current page
    std::optional<std::pair<int, int>> min_size;         // the geometry hint the window was built with
    // A set_inner_size the window manager has not answered yet: the content size asked for and,
    // when the window had a surface then, the surface size asked for with it (the content and
    // the margin GTK draws around it with client-side decorations: title bar, border, shadow).
    struct SizeRequest {
        std::pair<int, int> content;
        std::optional<std::pair<int, int>> surface;
    };
    std::optional<SizeRequest> requested_size;
    // center() came before the window manager confirmed requested_size: centred again when it
    // does, unless that is only after this time (monotonic microseconds).
    std::optional<gint64> centre_pending_until;
    std::vector<std::shared_ptr<ManagerWait>> manager_waits;
    std::vector<std::function<void(bool)>> focus_handlers;

    // Runs `op` on the main thread with this state when the window still exists;
    // Failure::window_gone otherwise. R is a Result<…, Error> or Outcome.
    template <class R, class F>
    R call(F&& op) {
        if (!alive.load()) return Err(Failure::window_gone);
        std::optional<R> out;
        auto work = [&] {
            if (!window) {
                out.emplace(Err(Failure::window_gone));
            } else {
                out.emplace(op(*this));
            }
        };
        if (!run_on_main_checked(work)) return Err(Failure::main_loop_gone);
        return std::move(*out);
    }
    static bool run_on_main_checked(const std::function<void()>& work);

    void destroyed();  // the GtkWindow's "destroy"
    // Main thread: answers the waits that now hold (after a configure or window-state event).
    void check_manager_waits();
    void add_manager_wait(bool (*settled)(WindowState&), std::chrono::milliseconds bound,
                          std::function<void(Result<bool, Error>)> finish);
    // The calling document of a message received now. Main thread.
    CallSite caller() const;
    // Loads `url` in the view as the layer's own load (the asset scheme is allowed). Main thread.
    void load_natively(const std::string& url);
    // The state of `view`, when it is a window's view of this layer. Main thread.
    static WindowState* of(WebKitWebView* view);
};

struct Listener {
    std::string event;
    std::function<void(const nlohmann::json&)> handler;
};

// The application behind its public handle.
struct AppCore {
    explicit AppCore(AppSpec spec) : spec(std::move(spec)) {}

    AppSpec spec;
    Application* owner = nullptr;
    TaskRuntime runtime;
    GObjectPtr<GdkPixbuf> icon;
    GMainLoopPtr loop;
    bool bare_channel = false;  // KELMI_BENCH_BARE=1 at start
    bool ran = false;

    mutable std::mutex mutex;  // guards everything below
    std::map<std::string, std::shared_ptr<WindowState>, std::less<>> windows;
    std::map<std::type_index, std::shared_ptr<void>> states;
    std::map<Application::ListenerId, Listener> listeners;
    Application::ListenerId next_listener = 1;
    bool running = false;  // inside run(): exit() may be delivered
    std::optional<int> exit_code;

    bool request_exit(int code);
    void window_destroyed(const std::string& label);
    Result<Window, Error> build_window(const WindowSpec& spec);
    // Delivers an event (payload already JSON text) to the pages of `only` (or of every window
    // when null) that listen for it, and, when `in_process`, to the in-process listeners. Main
    // thread.
    void deliver_event(const std::string& event, const std::string& payload_json,
                       const nlohmann::json& payload, const std::string* only, bool in_process);
};

// The command path: the handler of the page API's channel on each window's content manager.
void connect_channel(WindowState& state, bool bare);
// A fresh random key for a window's page API (64 hex digits), or empty when the system has no
// randomness to give.
std::string new_window_key();
// The page API script for a window, with its key.
std::string page_api_script(std::string_view key);

// The embedded asset scheme on the default web context (once per process).
void register_asset_scheme();
void set_asset_source(AppCore* app);
// Whether `uri` is an address of the asset scheme (its scheme, in any case).
bool is_asset_uri(const char* uri);
// `uri` without its fragment.
std::string without_fragment(std::string_view uri);

bool valid_event_name(std::string_view name);
// JSON text that never throws: invalid UTF-8 in strings is replaced.
std::string dump_json(const nlohmann::json& value);

}  // namespace kelmi::webview::detail
