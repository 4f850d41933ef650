#pragma once
// Our webview layer: one Application per process on GTK 3 + WebKitGTK 4.1, windows by label,
// the page-to-native command path with its admission check, page events, the embedded asset
// scheme, and the task runtime. Everything a page command or the setup step needs of "the
// framework" is here; nothing here knows the application's commands.
//
// Threads: the Application is created and run on the main thread. Window operations and
// Application calls may be made from any thread: off the main thread they are carried to the
// main loop and the caller waits for their result (so never call them from the main thread while
// holding a lock that main-loop work needs). Once the loop has ended they fail with
// Failure::main_loop_gone instead of waiting.
//
// The operations of Window and Application fail with an Error (error.h): callers decide by its
// kind; its words (error_text) are made only where a failure leaves the program.
//
// The page API. Every top-frame document of every window gets, before its own scripts, one frozen
// global `window.__KELMI_NATIVE__`:
//   invoke(cmd, args = {}) -> Promise: resolves with the reply's JSON value, rejects with the
//       failure text (a string);
//   listen(event, handler) -> Promise of an unlisten function; handler({event, payload});
//   emit(event, payload) -> Promise: to every page's listeners and the in-process listeners.
// A call carries the window's secret key, held in the API's closure; a message without it (from
// any other frame, or posted by hand) is refused before admission. Then, in this order: the
// command must be text and the arguments an object (as the page's JSON text of them reads); the
// caller is captured (CallSite: the window's label and the committed address, Local flag and
// number of the document it shows); admission (AppSpec::admit) with that CallSite; "plugin:" keys
// answered by the layer; AppSpec::command_handler, which gets the same CallSite, and the
// Application, in the Invocation.
//
// Failure texts of the layer (the page's promise rejects with them):
//   "call refused: not from the page's top frame"  no or wrong key (the raw postMessage rejects)
//   "command name must be text" / "arguments must be an object" / "arguments are not valid JSON" /
//   "arguments are nested too deeply"               malformed calls
//   admit's own text                                 refused by admission
//   "command <name> not found"                       the handler returned false
//   "<key> is not supported"                         a "plugin:" key the layer does not answer
//   "<key>: invalid event name", "<key>: argument target must be text"
//   "<key> not allowed"                              no admission rule was given at all
//   kNoReply                                         the handler dropped the call unanswered
//   error_text of the operation's Error              a "plugin:window|…" query or an emit failed
// Texts of the layer's pages: "not found" (the asset scheme's error for a path that names no
// file, nothing of the path in it) and kLoadFailedText (shown in place of a failed load).
// Values travel as JSON text both ways, so the page sees exactly the text the native side wrote
// (nlohmann::json writes object keys in sorted order; Application::emit_json sends a payload's own
// text). Arguments that are a plain object of texts, numbers, booleans and null with a long text
// among them cross as they are instead, never as JSON text, and read as the same JSON object
// their JSON text would give. The layer's window queries answer for the calling window;
// "plugin:window|inner_size" is in physical pixels (with "scale_factor"), while
// Window::inner_size is logical.
//
// Measurement aid: with KELMI_BENCH_BARE=1 in the environment when the Application is created,
// every window also gets the message handler "kelmiBare" (window.webkit.messageHandlers.kelmiBare
// .postMessage(x) -> Promise of null), answered with null without key, admission or dispatch once
// a text message's bytes are in native memory, as every call's are: the engine's own round trip
// and that one conversion, for benchmarks to compare against. Never set it in use.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "common/result.h"
#include "webview/error.h"
#include "webview/runtime.h"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWindow GtkWindow;

namespace kelmi::webview {

// Text with which a page call is rejected when its handler dropped it without a reply.
inline constexpr std::string_view kNoReply = "no reply";

// Pages of the embedded asset table are served as kAssetScheme + "://localhost" + path,
// e.g. "kelmi-app://localhost/index.html". Every host of the scheme serves the same table (another
// host is another origin); "/" serves "/index.html"; a missing path fails the load with the text
// "not found" (nothing of the address). The scheme is a secure context with CORS, and no
// content-security policy is added to what the table holds.
//
// A document is the application's own (CallSite::local, the Local context of admission) only when
// its main-frame load committed with an embedded file that the asset scheme served for it. Any
// other document carries no such right, whatever its address: a failed load, about:blank, or an
// asset-scheme address that names no embedded file.
//
// Only the application brings the asset scheme into a window: the navigation policy of every view
// refuses a load of the scheme (a link, location, a form, a refresh, a redirect, a frame, a new
// window) unless the layer started it itself (build_window's address, Window::navigate) or the
// window shows a Local document. (Frames of a Local document count as that document: the engine
// does not say which frame started a navigation.)
//
// A main-frame load that fails shows one fixed text, kLoadFailedText, as a plain-text page at
// about:blank, never the engine's error page (which would render the error's text, taken in part
// from the page, as HTML). A load that was only superseded or stopped shows nothing new.
inline constexpr std::string_view kAssetScheme = "kelmi-app";
std::string asset_url(std::string_view path);
// The page shown in place of a main-frame load that failed.
inline constexpr std::string_view kLoadFailedText = "This page could not be loaded.";

struct Icon {
    int width = 0;
    int height = 0;
    std::span<const unsigned char> rgba;  // width * height * 4 bytes, straight alpha, rows top down
};

struct WindowSpec {
    std::string label;
    std::string title;
    int width = 800;  // inner size, logical pixels
    int height = 600;
    std::optional<std::pair<int, int>> min_size;
    bool maximized = false;
    bool visible = true;
    bool focused = true;
    std::string url;  // loaded as given; an asset_url() for the embedded pages
    // User scripts for the main frame only, injected at document start on every load, after the
    // page API script of the layer itself.
    std::vector<std::string> init_scripts;
};

namespace detail {
struct WindowState;
}

// The caller of a page command, as the native side knows it when the call arrives: never taken
// from the message. Captured once, so that every later decision about the call (admission, the
// own-page check of a command that runs as a task) is made for the document that called, not for
// whatever the window shows by then.
struct CallSite {
    std::string window_label;
    std::string page_url;  // the committed address of the calling document (same-document changes kept)
    bool local = false;    // that document is one of the application's embedded files
    // Which document it was: every main-frame commit in any window gets a new number (never 0).
    std::uint64_t document = 0;
};

// A handle to a window with its one webview. Copies name the same window. Every operation fails
// with Failure::window_gone once the window was closed.
class Window {
public:
    Window() = default;
    explicit Window(std::shared_ptr<detail::WindowState> state);

    const std::string& label() const;
    bool alive() const;

    Outcome show();
    Outcome focus();
    Outcome close();
    Outcome set_decorations(bool on);
    Outcome maximize();
    Outcome unmaximize();
    Outcome set_fullscreen(bool on);
    // Asks for this inner size (logical pixels; at least the window's minimum size). The request
    // reaches the window manager even when GTK believes the window has that size already (just
    // out of full screen or maximized, it may not), and counts as answered once a configure event
    // brings that size.
    Outcome set_inner_size(int width, int height);
    // Centres the window with its frame on the work area of its monitor. While the window manager
    // has not answered the last set_inner_size yet, it is centred for the size asked for and
    // centred again, with the frame it then has, when the answer comes (within a few seconds).
    Outcome center();
    // Leaving full screen, unmaximizing and resizing are requests that the window manager answers
    // later. Off the main thread these wait, without holding up the loop, until it has: the
    // window is neither in full screen nor maximized (wait_restored), or has the size of the last
    // set_inner_size (wait_resized); true then, false when `bound` passed first. On the main thread
    // they only look, as no answer can arrive while the loop is held.
    Result<bool, Error> wait_restored(std::chrono::milliseconds bound);
    Result<bool, Error> wait_resized(std::chrono::milliseconds bound);
    Outcome navigate(const std::string& url);
    // Clears all website data (cookies, storage, caches) of this window's web context and
    // waits until WebKit reports it done. Every window shares one web context, so this clears it
    // for all of them. Off the main thread the caller waits without holding up the loop; on the
    // main thread the loop's other work keeps running in a nested wait until WebKit is done (so
    // callbacks may run inside this call).
    Outcome clear_browsing_data();
    // The same without waiting, for the main loop's own handlers (no nested wait): starts the
    // clearing and returns; `done` gets the outcome on the main thread once WebKit reports it.
    // Off the main thread only the start is carried to the loop. When the window is gone or the
    // loop cannot take the start, `done` gets that error at once, on the calling thread.
    void clear_browsing_data_then(std::function<void(Outcome)> done);

    // The webview's current address; an error when the window is gone or has no address yet.
    // While a load is starting this is already the address being loaded.
    Result<std::string, Error> current_url() const;
    // The address of the document the webview shows (the last committed load, or a same-document
    // change since): never an address still loading. An error when gone or nothing committed yet.
    // Decisions about a page call use the call's CallSite instead; this is for decisions about the
    // document shown now (a permission request).
    Result<std::string, Error> page_url() const;
    // Whether this window still shows the document that made `caller`'s call: false once another
    // main-frame load has committed in it, or once it is closed.
    bool shows(const CallSite& caller) const;

    Result<bool, Error> is_maximized() const;
    Result<bool, Error> is_fullscreen() const;
    Result<bool, Error> is_focused() const;
    Result<bool, Error> is_visible() const;
    Result<bool, Error> is_decorated() const;
    Result<std::string, Error> title() const;
    Result<std::pair<int, int>, Error> inner_size() const;
    Result<double, Error> scale_factor() const;

    // Called on the main thread whenever the window gains (true) or loses (false) the focus,
    // for as long as the window exists. Any thread; nothing happens for a window that is gone.
    void on_focus_change(std::function<void(bool gained)> handler);

    // Main thread only: the native objects, for policies that attach to the webview itself.
    // Null once the window is gone.
    WebKitWebView* webview() const;
    GtkWindow* gtk_window() const;
    // Main thread only: the window whose webview `view` is; nothing for a view of no window of
    // this layer.
    static std::optional<Window> of(WebKitWebView* view);

private:
    std::shared_ptr<detail::WindowState> state_;
};

// Exactly one reply to a page call. Copies share one slot: the first resolve() or reject() is
// sent, later ones are dropped. May be called from any thread. When the last copy goes without a
// reply, the call is rejected with "no reply", so no page promise waits for ever.
class Responder {
public:
    Responder() = default;
    void resolve(const nlohmann::json& value);  // the page's promise resolves with this value
    void reject(std::string text);              // the page's promise rejects with this text
    bool replied() const;

    // A responder that hands its one reply to `sink` (on the replying thread) instead of a page,
    // or Err(kNoReply) when dropped unanswered: for calls made natively and for tests.
    static Responder to_sink(std::function<void(Result<nlohmann::json, std::string> reply)> sink);

    struct Slot;
    explicit Responder(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}

private:
    std::shared_ptr<Slot> slot_;
};

class Application;

// One page call that passed admission.
struct Invocation {
    std::string command;
    nlohmann::json args;  // always a JSON object
    Window window;        // the calling window, as the native side knows it
    Responder responder;
    CallSite caller;             // the calling document, as it was when the call arrived (what admission saw)
    Application* app = nullptr;  // the application the call came to (see Application::runtime)
};

struct PackageInfo {
    std::string name;        // answered to "plugin:app|name"
    std::string version;     // "plugin:app|version"
    std::string identifier;  // "plugin:app|identifier"
};

struct AppSpec {
    std::string program_class;  // WM_CLASS of every window (g_set_prgname)
    PackageInfo package;
    Icon default_icon;  // given to every window that sets no icon of its own
    // The embedded asset table: path ("/index.html") to page bytes, or nothing.
    std::function<std::optional<std::string>(std::string_view path)> asset_lookup;
    // The capability check, run for every call before any handler: success admits the call,
    // an error text refuses it (the text is the page's rejection).
    std::function<Status(std::string_view command_key, const CallSite& caller)> admit;
    // The application's command handler. Returns false for a name it does not know (the
    // layer then rejects the call saying that the command was not found); when it returns true
    // it owns the reply and may move the invocation into a task.
    std::function<bool(Invocation& call)> command_handler;
    // Run once on the main thread before the event loop; an error ends start-up. A failure of
    // the setup step's own is Failure::setup with its words; a failed layer call's is passed on.
    std::function<Outcome(Application& app)> setup;
};

// Ends the loop of the application that handed it out (Application::exit_handle), from any thread,
// for as long as that application exists; once it is gone, exit() does nothing. For threads that
// may outlive the application. A default handle names no application.
class ExitHandle {
public:
    ExitHandle() = default;
    // As Application::exit; false also when the application is gone.
    bool exit(int code) const;

    struct Link;
    explicit ExitHandle(std::shared_ptr<Link> link) : link_(std::move(link)) {}

private:
    std::shared_ptr<Link> link_;
};

class Application {
public:
    // Initialises GTK (on the calling thread, which becomes the main thread).
    static Result<std::unique_ptr<Application>, Error> create(AppSpec spec);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Runs setup, then the event loop until exit() or until the last window is closed (code 0);
    // returns the exit code. An error of setup is returned as the error. Once per Application.
    Result<int, Error> run();

    // Ends the event loop with `code`; any thread. Returns false when the request could not be
    // delivered (outside run(), or an exit is already under way: the first code stands).
    bool exit(int code);
    // A handle whose exit() reaches this application while it exists, and nothing after.
    ExitHandle exit_handle() const;

    // A new window with its webview; an error when the label is empty or already taken. The
    // window stays registered under its label until it is destroyed.
    Result<Window, Error> build_window(const WindowSpec& spec);
    std::optional<Window> window(std::string_view label) const;
    std::vector<Window> windows() const;

    // Sends an event to every page of every window (their listen() handlers) and to the
    // in-process listeners. Any thread.
    Outcome emit(std::string_view event, const nlohmann::json& payload);
    // Sends an event to the pages of one window only (no window with that label: nothing is sent,
    // and that is no error). Event names are non-empty and use A-Z a-z 0-9 - / : _ only.
    // In-process listeners are called on the main thread, after the call returns.
    Outcome emit_to(std::string_view window_label, std::string_view event, const nlohmann::json& payload);
    // The same with the payload given as JSON text, which the pages receive as written (key order
    // and number spelling kept; nlohmann::json would sort the keys); in-process listeners get it
    // parsed. Text that is not one JSON value is refused (Failure::payload_not_json).
    Outcome emit_json(std::string_view event, std::string payload_json);
    Outcome emit_json_to(std::string_view window_label, std::string_view event, std::string payload_json);
    using ListenerId = std::uint64_t;
    ListenerId listen(std::string event, std::function<void(const nlohmann::json& payload)> handler);
    void unlisten(ListenerId id);

    // Typed managed state, registered once (a second registration of a type keeps the first).
    template <class T>
    T& manage(std::unique_ptr<T> value) {
        return *static_cast<T*>(manage_erased(typeid(T), std::shared_ptr<void>(std::move(value))));
    }
    template <class T>
    T* state() const {
        return static_cast<T*>(state_erased(typeid(T)));
    }

    // Runs `work` on the main thread: at once when called there, else posted to the main loop and
    // waited for. Returns false when the loop could not take it.
    bool run_on_main(const std::function<void()>& work);
    // Posts `work` to the main loop without waiting.
    void post_to_main(std::function<void()> work);
    static bool on_main_thread();

    // The runtime stops with the application (see runtime.h): a task still running after that
    // must not use the Application; Window handles and Responders stay safe to use (they fail
    // with Failure::window_gone / send nothing).
    TaskRuntime& runtime();
    const PackageInfo& package() const;

private:
    explicit Application(AppSpec spec);
    void* manage_erased(std::type_index type, std::shared_ptr<void> value);
    void* state_erased(std::type_index type) const;
    struct Impl;
    std::unique_ptr<Impl> impl_;
    friend class Window;
    friend struct detail::WindowState;
};

}  // namespace kelmi::webview
