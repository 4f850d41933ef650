// Windows: building one with its webview, the operations of a Window handle, and the signals that
// keep its state.
#include <algorithm>

#include "common/guarded.h"
#include "url/url.h"
#include "webview/internal.h"
#include "webview/main_thread.h"

namespace kelmi::webview {
namespace detail {
namespace {

std::string view_uri(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri ? uri : "";
}

// Whether two addresses, as the URL library reads them (the engine's rules), have the same scheme,
// host and port; never when either has no host. Not Url::origin(): for the asset scheme, as for
// every scheme the standard gives no origin of its own, that is the opaque "null".
bool same_scheme_host_port(std::string_view a, std::string_view b) {
    const auto first = url::parse(a);
    const auto second = url::parse(b);
    if (!first || !second || !first->host() || !second->host()) return false;
    return first->scheme() == second->scheme() && first->host() == second->host() &&
           first->port() == second->port();
}

void on_destroy(GtkWidget*, gpointer data) {
    static_cast<WindowState*>(data)->destroyed();
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data);
gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data);

void notify_focus(WindowState& state, bool gained) {
    auto self = state.shared_from_this();  // a handler may close the window
    const auto handlers = state.focus_handlers;
    for (const auto& handler : handlers) {
        if (!self->window) break;
        guarded("focus handler", [&] { handler(gained); });
    }
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    notify_focus(*static_cast<WindowState*>(data), true);
    return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    notify_focus(*static_cast<WindowState*>(data), false);
    return FALSE;
}

// How long a centring asked for before the window manager confirmed the size waits for that.
constexpr gint64 kCentreHoldUs = 10 * G_USEC_PER_SEC;

bool in_fullscreen_or_maximized(WindowState& s) {
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(s.window));
    return surface &&
           (gdk_window_get_state(surface) & (GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_MAXIMIZED)) != 0;
}

// Moves the window so that it, with its frame as the window manager has it now, is centred on the
// work area; a size not yet confirmed counts as the one asked for.
Outcome centre_now(WindowState& s) {
    int width = 0;
    int height = 0;
    if (s.requested_size) {
        std::tie(width, height) = s.requested_size->content;
    } else {
        gtk_window_get_size(s.window, &width, &height);
    }
    GtkWidget* widget = GTK_WIDGET(s.window);
    GdkDisplay* display = gtk_widget_get_display(widget);
    GdkWindow* surface = gtk_widget_get_window(widget);
    GdkMonitor* monitor = surface ? gdk_display_get_monitor_at_window(display, surface)
                                  : gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return Err(Failure::no_monitor);
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    int frame_width = 0;
    int frame_height = 0;
    if (surface) {
        GdkRectangle frame;
        gdk_window_get_frame_extents(surface, &frame);
        frame_width = std::max(0, frame.width - gdk_window_get_width(surface));
        frame_height = std::max(0, frame.height - gdk_window_get_height(surface));
    }
    gtk_window_move(s.window, area.x + std::max(0, (area.width - width - frame_width) / 2),
                    area.y + std::max(0, (area.height - height - frame_height) / 2));
    return {};
}

// The margin GTK draws around the content of `window` now (client-side decorations: title bar,
// border, shadow); none without them.
std::pair<int, int> surface_margin(GtkWindow* window, GdkWindow* surface) {
    int width = 0;
    int height = 0;
    gtk_window_get_size(window, &width, &height);
    return {std::max(0, gdk_window_get_width(surface) - width),
            std::max(0, gdk_window_get_height(surface) - height)};
}

// Whether a configure event of `state`'s window answers its size request. The event gives the
// surface's size: the content asked for, or, with client-side decorations, that and their margin.
bool answers_size_request(WindowState& state, const GdkEventConfigure& event) {
    const auto& request = *state.requested_size;
    const std::pair<int, int> size{event.width, event.height};
    if (size == request.content) return true;
    if (request.surface) return size == *request.surface;
    // Asked before the window had a surface: GTK added the margin it has now.
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(state.window));
    if (!surface) return false;
    const auto [margin_w, margin_h] = surface_margin(state.window, surface);
    return size == std::make_pair(request.content.first + margin_w, request.content.second + margin_h);
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* state = static_cast<WindowState*>(data);
    if (state->requested_size && answers_size_request(*state, *event)) state->requested_size.reset();
    // A centring that came before the size: now the window has it, and the frame that goes with it.
    if (state->centre_pending_until && !state->requested_size && !in_fullscreen_or_maximized(*state)) {
        const bool in_time = g_get_monotonic_time() <= *state->centre_pending_until;
        state->centre_pending_until.reset();
        if (in_time) (void)centre_now(*state);
    }
    state->check_manager_waits();
    return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer data) {
    static_cast<WindowState*>(data)->check_manager_waits();
    return FALSE;
}

gboolean on_manager_wait_bound(gpointer data) {
    auto* wait = static_cast<ManagerWait*>(data);
    wait->timer = 0;
    auto& waits = wait->state->manager_waits;
    auto it = std::find_if(waits.begin(), waits.end(), [&](const auto& w) { return w.get() == wait; });
    if (it == waits.end()) return G_SOURCE_REMOVE;
    const std::shared_ptr<ManagerWait> held = *it;
    waits.erase(it);
    held->finish(false);
    return G_SOURCE_REMOVE;
}

// Main thread only, like every document number.
std::uint64_t g_last_document = 0;

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* state = static_cast<WindowState*>(data);
    switch (event) {
        case WEBKIT_LOAD_STARTED:
            state->provisional = true;
            break;
        case WEBKIT_LOAD_REDIRECTED:
            break;
        case WEBKIT_LOAD_COMMITTED: {
            state->provisional = false;
            std::string uri = view_uri(view);
            const std::string key = without_fragment(uri);
            // The application's own only when the asset scheme answered this very address with
            // an embedded file: not an error page, not an address that names no file.
            const bool served =
                std::find(state->served.begin(), state->served.end(), key) != state->served.end();
            state->document = {std::move(uri), is_asset_uri(key.c_str()) && served, ++g_last_document};
            state->served.clear();
            state->listened_events.clear();  // a new document, with no listeners yet
            break;
        }
        case WEBKIT_LOAD_FINISHED:
            state->provisional = false;
            break;
    }
}

// The view's address also changes, without a commit, when a load starts (the address being
// loaded: the old document is still the one that sends messages) and on same-document changes
// (history.pushState, fragments), which never leave the origin. Only the latter are taken; the
// document stays the same one, with its rights.
void on_uri_changed(GObject*, GParamSpec*, gpointer data) {
    auto* state = static_cast<WindowState*>(data);
    if (!state->view || state->provisional || state->document.url.empty()) return;
    std::string uri = view_uri(state->view);
    if (same_scheme_host_port(uri, state->document.url)) state->document.url = std::move(uri);
}

bool is_stop_rather_than_failure(const GError* error) {
    return g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
           g_error_matches(error, WEBKIT_POLICY_ERROR,
                           WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
           g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD);
}

// In place of the engine's error page, which puts the error's text (an address, or what a scheme
// handler said) into HTML: one fixed text as a plain-text page, at about:blank, so that it carries
// no address's rights either.
gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, char* failing_uri, GError* error, gpointer) {
    static const std::string text(kLoadFailedText);
    const bool blank = failing_uri && std::string_view(failing_uri) == "about:blank";
    if (!is_stop_rather_than_failure(error) && !blank) webkit_web_view_load_plain_text(view, text.c_str());
    return TRUE;
}

// Whether a navigation to `uri` of the asset scheme may go on: the layer started it, or the
// window shows a Local document (the scheme's own pages move between themselves). A redirect into
// the scheme is never the layer's: its own loads of the scheme are never redirected.
bool may_load_asset(WindowState& state, const char* uri, bool redirect) {
    if (redirect) return false;
    const std::string key = without_fragment(uri);
    auto& native = state.native_asset_loads;
    if (auto it = std::find(native.begin(), native.end(), key); it != native.end()) {
        native.erase(it);
        return true;
    }
    return state.document.local;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (!uri || !is_asset_uri(uri)) return FALSE;  // the engine's own handling
    bool allowed = false;
    try {
        allowed = may_load_asset(*static_cast<WindowState*>(data), uri,
                                 webkit_navigation_action_is_redirect(action));
    } catch (...) {
        allowed = false;  // nothing unwinds through the signal; refused when in doubt
    }
    if (allowed) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

GQuark state_quark() {
    static const GQuark quark = g_quark_from_static_string("kelmi-window-state");
    return quark;
}

using UserScriptPtr =
    HandlePtr<WebKitUserScript, RefFunctions<webkit_user_script_ref, webkit_user_script_unref>>;

void add_top_frame_script(WebKitUserContentManager* content, const std::string& source) {
    const auto script = UserScriptPtr::adopt(
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content, script.get());
}

}  // namespace

bool WindowState::run_on_main_checked(const std::function<void()>& work) {
    return detail::run_on_main(work);
}

CallSite WindowState::caller() const {
    return CallSite{label, document.url, document.local, document.number};
}

void WindowState::load_natively(const std::string& url) {
    assert_main_thread();
    if (!view) return;
    if (is_asset_uri(url.c_str())) {
        // The address as the engine will name it in its navigation policy.
        const auto request = GObjectPtr<WebKitURIRequest>::adopt(webkit_uri_request_new(url.c_str()));
        const char* normalised = webkit_uri_request_get_uri(request.get());
        native_asset_loads.push_back(without_fragment(normalised ? normalised : url));
        // A load the engine dropped before its policy (another started at once) leaves its entry;
        // keep only the latest few.
        constexpr std::size_t kKept = 8;
        while (native_asset_loads.size() > kKept) native_asset_loads.pop_front();
    }
    webkit_web_view_load_uri(view, url.c_str());
}

WindowState* WindowState::of(WebKitWebView* view) {
    assert_main_thread();
    if (!view) return nullptr;
    return static_cast<WindowState*>(g_object_get_qdata(G_OBJECT(view), state_quark()));
}

void WindowState::destroyed() {
    assert_main_thread();
    auto self = shared_from_this();  // the label map may hold the last reference
    alive.store(false);
    if (window) g_signal_handlers_disconnect_by_data(window, this);
    if (view) {
        g_signal_handlers_disconnect_by_data(view, this);
        g_object_set_qdata(G_OBJECT(view), state_quark(), nullptr);
    }
    if (content) g_signal_handlers_disconnect_by_data(content.get(), this);
    window = nullptr;
    view = nullptr;
    content = {};
    focus_handlers.clear();
    listened_events.clear();
    centre_pending_until.reset();
    for (const auto& wait : std::exchange(manager_waits, {})) {
        if (wait->timer) g_source_remove(wait->timer);
        wait->finish(Err(Failure::window_gone));
    }
    served.clear();
    native_asset_loads.clear();
    if (AppCore* owner = std::exchange(app, nullptr)) owner->window_destroyed(label);
}

void WindowState::check_manager_waits() {
    assert_main_thread();
    std::vector<std::shared_ptr<ManagerWait>> answered;
    std::erase_if(manager_waits, [&](const std::shared_ptr<ManagerWait>& wait) {
        if (!wait->settled(*this)) return false;
        answered.push_back(wait);
        return true;
    });
    for (const auto& wait : answered) {
        if (wait->timer) g_source_remove(std::exchange(wait->timer, 0));
        wait->finish(true);
    }
}

void WindowState::add_manager_wait(bool (*settled)(WindowState&), std::chrono::milliseconds bound,
                                   std::function<void(Result<bool, Error>)> finish) {
    assert_main_thread();
    auto wait = std::make_shared<ManagerWait>();
    wait->settled = settled;
    wait->finish = std::move(finish);
    wait->state = this;
    wait->timer = g_timeout_add(static_cast<guint>(bound.count()), on_manager_wait_bound, wait.get());
    manager_waits.push_back(std::move(wait));
}

Result<Window, Error> AppCore::build_window(const WindowSpec& spec) {
    assert_main_thread();
    if (spec.label.empty()) return Err(Failure::empty_label);
    if (spec.width <= 0 || spec.height <= 0) return Err(Failure::invalid_size);
    {
        std::lock_guard lock(mutex);
        if (windows.count(spec.label)) return Err(Error(Failure::label_taken, spec.label));
    }
    auto state = std::make_shared<WindowState>();
    state->label = spec.label;
    state->key = new_window_key();
    if (state->key.empty()) return Err(Failure::no_key);
    state->app = this;

    state->content = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    add_top_frame_script(state->content.get(), page_api_script(state->key));
    for (const auto& source : spec.init_scripts) add_top_frame_script(state->content.get(), source);
    connect_channel(*state, bare_channel);

    // Every view uses the default web context, so all windows share one profile (cookies, storage).
    auto* view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", state->content.get(),
                                     "web-context", webkit_web_context_get_default(), nullptr));
    auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window, spec.title.c_str());
    gtk_window_set_default_size(window, spec.width, spec.height);
    if (spec.min_size) {
        GdkGeometry geometry{};
        geometry.min_width = spec.min_size->first;
        geometry.min_height = spec.min_size->second;
        gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    state->window = window;
    state->view = view;
    state->min_size = spec.min_size;

    WindowState* raw = state.get();  // handlers are disconnected when the window is destroyed
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), raw);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), raw);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), raw);
    g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), raw);
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), raw);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), raw);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), raw);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
    g_signal_connect(view, "notify::uri", G_CALLBACK(on_uri_changed), raw);
    g_object_set_qdata(G_OBJECT(view), state_quark(), raw);
    {
        std::lock_guard lock(mutex);
        windows.emplace(spec.label, state);
    }

    if (spec.maximized) gtk_window_maximize(window);
    if (!spec.focused) gtk_window_set_focus_on_map(window, FALSE);
    gtk_widget_show(GTK_WIDGET(view));
    if (!spec.url.empty()) state->load_natively(spec.url);
    if (spec.visible) {
        if (spec.focused) {
            gtk_window_present(window);
        } else {
            gtk_widget_show(GTK_WIDGET(window));
        }
    }
    if (spec.focused) gtk_widget_grab_focus(GTK_WIDGET(view));
    return Window(std::move(state));
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Window

namespace {

using detail::WindowState;

template <class R, class F>
R on_window(const std::shared_ptr<WindowState>& state, F&& op) {
    if (!state) return Err(Failure::window_gone);
    return state->call<R>(std::forward<F>(op));
}

template <class F>
Outcome on_window_status(const std::shared_ptr<WindowState>& state, F&& op) {
    return on_window<Outcome>(state, [&](WindowState& s) -> Outcome {
        op(s);
        return {};
    });
}

const std::string kNoLabel;

struct ClearRequest {
    std::function<void(Outcome)> done;
};

void on_cleared(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ClearRequest> request(static_cast<ClearRequest*>(data));
    GErrorPtr error;
    Outcome outcome;
    if (!webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, error.out())) {
        outcome = Err(Error(Failure::engine, error ? error->message : "clearing browsing data failed"));
    }
    guarded("clearing browsing data", [&] { request->done(std::move(outcome)); });
}

// Main thread: starts clearing the web context of `state`'s view; `done` gets the outcome.
void start_clearing(WindowState& state, std::function<void(Outcome)> done) {
    if (!state.view) {
        done(Err(Failure::window_gone));
        return;
    }
    WebKitWebsiteDataManager* manager = webkit_web_view_get_website_data_manager(state.view);
    webkit_website_data_manager_clear(manager, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr, on_cleared,
                                      new ClearRequest{std::move(done)});
}

}  // namespace

Window::Window(std::shared_ptr<detail::WindowState> state) : state_(std::move(state)) {}

const std::string& Window::label() const {
    return state_ ? state_->label : kNoLabel;
}

bool Window::alive() const {
    return state_ && state_->alive.load();
}

Outcome Window::show() {
    return on_window_status(state_, [](WindowState& s) { gtk_widget_show(GTK_WIDGET(s.window)); });
}

Outcome Window::focus() {
    return on_window_status(state_, [](WindowState& s) {
        gtk_window_present(s.window);
        gtk_widget_grab_focus(GTK_WIDGET(s.view));
    });
}

Outcome Window::close() {
    // Destroyed at once (not a delete request), so the window is gone when this returns.
    return on_window_status(state_, [](WindowState& s) { gtk_widget_destroy(GTK_WIDGET(s.window)); });
}

Outcome Window::set_decorations(bool on) {
    return on_window_status(state_, [on](WindowState& s) { gtk_window_set_decorated(s.window, on); });
}

Outcome Window::maximize() {
    return on_window_status(state_, [](WindowState& s) {
        s.centre_pending_until.reset();  // a maximized window is not centred afterwards
        gtk_window_maximize(s.window);
    });
}

Outcome Window::unmaximize() {
    return on_window_status(state_, [](WindowState& s) { gtk_window_unmaximize(s.window); });
}

Outcome Window::set_fullscreen(bool on) {
    return on_window_status(state_, [on](WindowState& s) {
        if (on) {
            s.centre_pending_until.reset();
            gtk_window_fullscreen(s.window);
        } else {
            gtk_window_unfullscreen(s.window);
        }
    });
}

Outcome Window::set_inner_size(int width, int height) {
    if (width <= 0 || height <= 0) return Err(Failure::invalid_size);
    return on_window_status(state_, [=](WindowState& s) {
        int w = width;
        int h = height;
        if (s.min_size) {  // what the window will get, so centring and the pending check agree
            w = std::max(w, s.min_size->first);
            h = std::max(h, s.min_size->second);
        }
        gtk_window_resize(s.window, w, h);
        s.requested_size = WindowState::SizeRequest{{w, h}, std::nullopt};
        // GTK sends no request for the size it asked for last, and its idea of the current size
        // lags behind the window manager just after full screen or maximized: so the surface itself
        // is asked too, keeping the margin GTK draws around the content. A window manager answers
        // even a request that changes nothing with a configure event.
        if (GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(s.window))) {
            const auto [margin_w, margin_h] = detail::surface_margin(s.window, surface);
            s.requested_size->surface = std::make_pair(w + margin_w, h + margin_h);
            gdk_window_resize(surface, w + margin_w, h + margin_h);
        }
    });
}

Outcome Window::center() {
    return on_window<Outcome>(state_, [](WindowState& s) -> Outcome {
        if (s.requested_size) s.centre_pending_until = g_get_monotonic_time() + detail::kCentreHoldUs;
        return detail::centre_now(s);
    });
}

namespace {

bool restored(WindowState& s) {
    return !detail::in_fullscreen_or_maximized(s);
}

bool resized(WindowState& s) {
    return !s.requested_size;
}

Result<bool, Error> wait_for_manager(const std::shared_ptr<WindowState>& state, bool (*settled)(WindowState&),
                                     std::chrono::milliseconds bound) {
    if (detail::on_main_thread() || !state) {
        return on_window<Result<bool, Error>>(
            state, [&](WindowState& s) -> Result<bool, Error> { return settled(s); });
    }
    if (!state->alive.load()) return Err(Failure::window_gone);
    auto outcome = std::make_shared<Result<bool, Error>>(Err(Failure::window_gone));
    const bool finished =
        detail::run_on_main_until_done([state, settled, bound, outcome](std::function<void()> done) {
            if (!state->window) return done();
            if (settled(*state)) {
                *outcome = true;
                return done();
            }
            state->add_manager_wait(settled, bound,
                                    [outcome, done = std::move(done)](Result<bool, Error> answer) {
                                        *outcome = std::move(answer);
                                        done();
                                    });
        });
    if (!finished) return Err(Failure::main_loop_gone);
    return *outcome;
}

}  // namespace

Result<bool, Error> Window::wait_restored(std::chrono::milliseconds bound) {
    return wait_for_manager(state_, restored, bound);
}

Result<bool, Error> Window::wait_resized(std::chrono::milliseconds bound) {
    return wait_for_manager(state_, resized, bound);
}

Outcome Window::navigate(const std::string& url) {
    return on_window_status(state_, [&](WindowState& s) { s.load_natively(url); });
}

Outcome Window::clear_browsing_data() {
    auto state = state_;
    if (!state || !state->alive.load()) return Err(Failure::window_gone);
    auto outcome = std::make_shared<Outcome>();
    const bool finished = detail::run_on_main_until_done([state, outcome](std::function<void()> done) {
        start_clearing(*state, [outcome, done = std::move(done)](Outcome cleared) {
            *outcome = std::move(cleared);
            done();
        });
    });
    if (!finished) return Err(Failure::main_loop_gone);
    return *outcome;
}

void Window::clear_browsing_data_then(std::function<void(Outcome)> done) {
    auto state = state_;
    if (!state || !state->alive.load()) {
        done(Err(Failure::window_gone));
        return;
    }
    // Only the start is carried to the loop; nobody waits for WebKit.
    bool started = false;
    const bool delivered = detail::run_on_main([&] {
        started = true;
        start_clearing(*state, std::move(done));
    });
    if (!delivered && !started) done(Err(Failure::main_loop_gone));
}

Result<std::string, Error> Window::current_url() const {
    return on_window<Result<std::string, Error>>(state_, [](WindowState& s) -> Result<std::string, Error> {
        std::string uri = detail::view_uri(s.view);
        if (uri.empty()) return Err(Failure::no_address);
        return uri;
    });
}

Result<std::string, Error> Window::page_url() const {
    return on_window<Result<std::string, Error>>(state_, [](WindowState& s) -> Result<std::string, Error> {
        if (s.document.url.empty()) return Err(Failure::no_address);
        return s.document.url;
    });
}

bool Window::shows(const CallSite& caller) const {
    if (caller.document == 0) return false;
    auto same = on_window<Result<bool, Error>>(
        state_, [&](WindowState& s) -> Result<bool, Error> { return s.document.number == caller.document; });
    return same && *same;
}

Result<bool, Error> Window::is_maximized() const {
    return on_window<Result<bool, Error>>(state_, [](WindowState& s) -> Result<bool, Error> {
        return static_cast<bool>(gtk_window_is_maximized(s.window));
    });
}

Result<bool, Error> Window::is_fullscreen() const {
    return on_window<Result<bool, Error>>(state_, [](WindowState& s) -> Result<bool, Error> {
        GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(s.window));
        return surface && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    });
}

Result<bool, Error> Window::is_focused() const {
    return on_window<Result<bool, Error>>(state_, [](WindowState& s) -> Result<bool, Error> {
        return static_cast<bool>(gtk_window_is_active(s.window));
    });
}

Result<bool, Error> Window::is_visible() const {
    return on_window<Result<bool, Error>>(state_, [](WindowState& s) -> Result<bool, Error> {
        return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(s.window)));
    });
}

Result<bool, Error> Window::is_decorated() const {
    return on_window<Result<bool, Error>>(state_, [](WindowState& s) -> Result<bool, Error> {
        return static_cast<bool>(gtk_window_get_decorated(s.window));
    });
}

Result<std::string, Error> Window::title() const {
    return on_window<Result<std::string, Error>>(state_, [](WindowState& s) -> Result<std::string, Error> {
        const char* title = gtk_window_get_title(s.window);
        return std::string(title ? title : "");
    });
}

Result<std::pair<int, int>, Error> Window::inner_size() const {
    using Size = Result<std::pair<int, int>, Error>;
    return on_window<Size>(state_, [](WindowState& s) -> Size {
        int width = 0;
        int height = 0;
        gtk_window_get_size(s.window, &width, &height);
        return std::make_pair(width, height);
    });
}

Result<double, Error> Window::scale_factor() const {
    return on_window<Result<double, Error>>(state_, [](WindowState& s) -> Result<double, Error> {
        return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(s.window)));
    });
}

void Window::on_focus_change(std::function<void(bool gained)> handler) {
    auto state = state_;
    if (!state || !state->alive.load()) return;
    detail::run_on_main([&] {
        if (state->window) state->focus_handlers.push_back(std::move(handler));
    });
}

WebKitWebView* Window::webview() const {
    assert_main_thread();
    return state_ ? state_->view : nullptr;
}

GtkWindow* Window::gtk_window() const {
    assert_main_thread();
    return state_ ? state_->window : nullptr;
}

std::optional<Window> Window::of(WebKitWebView* view) {
    WindowState* state = WindowState::of(view);
    if (!state || !state->window) return std::nullopt;
    return Window(state->shared_from_this());
}

}  // namespace kelmi::webview
