// The application: GTK start-up, the event loop and its exit, windows by label, managed state,
// events.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/guarded.h"
#include "webview/internal.h"
#include "webview/main_thread.h"

namespace kelmi::webview {

struct ExitHandle::Link {
    std::mutex mutex;
    detail::AppCore* core = nullptr;  // null once the application is gone
};

struct Application::Impl : detail::AppCore {
    using AppCore::AppCore;
    std::shared_ptr<ExitHandle::Link> exit_link = std::make_shared<ExitHandle::Link>();
};

namespace {

// One application at a time: the main gate, the asset source and the generation of posted
// closures are the process's.
std::atomic<bool> g_exists{false};

// Closures posted to the main loop name the application by generation, so that one posted by an
// application that is gone does nothing (main thread only).
std::atomic<std::uint64_t> g_generation{0};
detail::AppCore* g_current_core = nullptr;

detail::AppCore* current_core(std::uint64_t generation) {
    assert_main_thread();
    return generation == g_generation.load() ? g_current_core : nullptr;
}

constexpr auto kRuntimeGrace = std::chrono::milliseconds(500);

}  // namespace

namespace detail {

bool AppCore::request_exit(int code) {
    GMainLoopPtr quit;
    {
        std::lock_guard lock(mutex);
        if (!running || exit_code) return false;
        exit_code = code;
        quit = loop;
    }
    // Posted, not called: the loop may not be running yet (exit() during setup).
    post_to_main([quit = std::move(quit)] { g_main_loop_quit(quit.get()); });
    return true;
}

void AppCore::window_destroyed(const std::string& label) {
    bool last = false;
    {
        std::lock_guard lock(mutex);
        windows.erase(label);
        last = windows.empty();
    }
    if (last) request_exit(0);
}

void AppCore::deliver_event(const std::string& event, const std::string& payload_json,
                            const nlohmann::json& payload, const std::string* only, bool in_process) {
    assert_main_thread();
    std::vector<std::shared_ptr<WindowState>> targets;
    std::vector<std::function<void(const nlohmann::json&)>> handlers;
    {
        std::lock_guard lock(mutex);
        for (const auto& [label, state] : windows) {
            if (!only || label == *only) targets.push_back(state);
        }
        if (in_process) {
            for (const auto& [id, listener] : listeners) {
                if (listener.event == event) handlers.push_back(listener.handler);
            }
        }
    }
    // Both texts travel as JSON string literals; the page parses the payload itself, which keeps
    // the key order and never evaluates it as code.
    const std::string script = "(function(k){if(k)k.__deliver(" + dump_json(event) + "," +
                               dump_json(payload_json) + ")})(window.__KELMI_NATIVE__);";
    for (const auto& state : targets) {
        if (!state->view || !state->listened_events.contains(event)) continue;
        webkit_web_view_evaluate_javascript(state->view, script.data(), static_cast<gssize>(script.size()),
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    for (const auto& handler : handlers) {
        guarded("event listener", [&] { handler(payload); });
    }
}

}  // namespace detail

Application::Application(AppSpec spec) : impl_(std::make_unique<Impl>(std::move(spec))) {
    impl_->owner = this;
    impl_->exit_link->core = impl_.get();
}

Result<std::unique_ptr<Application>, Error> Application::create(AppSpec spec) {
    if (g_exists.load()) return Err(Failure::application_exists);
    const Icon& icon = spec.default_icon;
    const bool has_icon = icon.width != 0 || icon.height != 0 || !icon.rgba.empty();
    if (has_icon && (icon.width <= 0 || icon.height <= 0 ||
                     icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4)) {
        return Err(Failure::bad_icon);
    }
    // WM_CLASS of every window is (program_class, program_class): the name from the program name,
    // set before GTK reads it; the class after GTK's start-up, which sets it to the capitalised name.
    if (!spec.program_class.empty()) g_set_prgname(spec.program_class.c_str());
    if (!gtk_init_check(nullptr, nullptr)) return Err(Failure::no_display);
    if (!spec.program_class.empty()) gdk_set_program_class(spec.program_class.c_str());
    detail::set_main_thread();

    std::unique_ptr<Application> app(new Application(std::move(spec)));
    detail::AppCore& core = *app->impl_;
    if (has_icon) {
        // A copy in a GBytes: the pixbuf (kept by GTK as the default icon) owns its pixels.
        const auto pixels = GBytesPtr::adopt(
            g_bytes_new(core.spec.default_icon.rgba.data(), core.spec.default_icon.rgba.size()));
        core.icon = GObjectPtr<GdkPixbuf>::adopt(
            gdk_pixbuf_new_from_bytes(pixels.get(), GDK_COLORSPACE_RGB, TRUE, 8, core.spec.default_icon.width,
                                      core.spec.default_icon.height, core.spec.default_icon.width * 4));
        gtk_window_set_default_icon(core.icon.get());
    }
    const char* bare = std::getenv("KELMI_BENCH_BARE");
    core.bare_channel = bare && std::strcmp(bare, "1") == 0;
    core.loop = GMainLoopPtr::adopt(g_main_loop_new(nullptr, FALSE));
    detail::register_asset_scheme();
    detail::set_asset_source(&core);
    ++g_generation;
    g_current_core = &core;
    g_exists.store(true);
    detail::open_main_gate();
    return app;
}

Application::~Application() {
    assert_main_thread();
    {
        std::lock_guard lock(impl_->exit_link->mutex);
        impl_->exit_link->core = nullptr;
    }
    detail::AppCore& core = *impl_;
    detail::shut_main_gate();  // callers on other threads stop waiting for the loop
    {
        std::lock_guard lock(core.mutex);
        core.running = false;
    }
    std::vector<std::shared_ptr<detail::WindowState>> open;
    {
        std::lock_guard lock(core.mutex);
        for (const auto& [label, state] : core.windows) open.push_back(state);
    }
    for (const auto& state : open) {
        if (state->window) gtk_widget_destroy(GTK_WIDGET(state->window));
    }
    detail::set_asset_source(nullptr);
    g_current_core = nullptr;
    g_exists.store(false);
    core.loop.reset();
    if (!core.runtime.stop(kRuntimeGrace)) {
        // A task still runs (blocked in a network call, say) and may still reach the runtime's
        // or the application's state: leave that memory in place rather than end it under the
        // task. The process is ending.
        std::fprintf(stderr, "exit: tasks still running are left behind\n");
        (void)impl_.release();
    }
}

Result<int, Error> Application::run() {
    assert_main_thread();
    detail::AppCore& core = *impl_;
    if (core.ran) return Err(Failure::already_ran);
    core.ran = true;
    {
        std::lock_guard lock(core.mutex);
        core.running = true;
    }
    if (core.spec.setup) {
        Outcome status;
        try {
            status = core.spec.setup(*this);
        } catch (const std::exception& e) {
            status = Err(Error(Failure::setup, std::string("setup: ") + e.what()));
        }
        if (!status) {
            {
                std::lock_guard lock(core.mutex);
                core.running = false;
            }
            detail::shut_main_gate();
            return Err(std::move(status).error());
        }
    }
    g_main_loop_run(core.loop.get());
    int code = 0;
    {
        std::lock_guard lock(core.mutex);
        core.running = false;
        code = core.exit_code.value_or(0);
    }
    detail::shut_main_gate();
    return code;
}

bool Application::exit(int code) {
    return impl_->request_exit(code);
}

ExitHandle Application::exit_handle() const {
    return ExitHandle(impl_->exit_link);
}

bool ExitHandle::exit(int code) const {
    if (!link_) return false;
    std::lock_guard lock(link_->mutex);
    return link_->core != nullptr && link_->core->request_exit(code);
}

Result<Window, Error> Application::build_window(const WindowSpec& spec) {
    std::optional<Result<Window, Error>> built;
    if (!detail::run_on_main([&] { built.emplace(impl_->build_window(spec)); })) {
        return Err(Failure::main_loop_gone);
    }
    return std::move(*built);
}

std::optional<Window> Application::window(std::string_view label) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->windows.find(label);
    if (it == impl_->windows.end()) return std::nullopt;
    return Window(it->second);
}

std::vector<Window> Application::windows() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<Window> all;
    for (const auto& [label, state] : impl_->windows) all.emplace_back(state);
    return all;
}

namespace {

Outcome post_event(std::string_view event, std::string text, nlohmann::json payload,
                   std::optional<std::string> only, bool in_process) {
    if (!detail::valid_event_name(event)) return Err(Failure::invalid_event_name);
    if (!detail::main_gate_open()) return Err(Failure::main_loop_gone);
    detail::post_to_main([generation = g_generation.load(), event = std::string(event),
                          text = std::move(text), payload = std::move(payload), only = std::move(only),
                          in_process] {
        if (auto* core = current_core(generation)) {
            core->deliver_event(event, text, payload, only ? &*only : nullptr, in_process);
        }
    });
    return {};
}

}  // namespace

Outcome Application::emit(std::string_view event, const nlohmann::json& payload) {
    return post_event(event, detail::dump_json(payload), payload, std::nullopt, true);
}

Outcome Application::emit_to(std::string_view window_label, std::string_view event,
                             const nlohmann::json& payload) {
    return post_event(event, detail::dump_json(payload), nullptr, std::string(window_label), false);
}

Outcome Application::emit_json(std::string_view event, std::string payload_json) {
    nlohmann::json payload = nlohmann::json::parse(payload_json, nullptr, /*allow_exceptions=*/false);
    if (payload.is_discarded()) return Err(Failure::payload_not_json);
    return post_event(event, std::move(payload_json), std::move(payload), std::nullopt, true);
}

Outcome Application::emit_json_to(std::string_view window_label, std::string_view event,
                                  std::string payload_json) {
    if (!nlohmann::json::accept(payload_json)) return Err(Failure::payload_not_json);
    return post_event(event, std::move(payload_json), nullptr, std::string(window_label), false);
}

Application::ListenerId Application::listen(std::string event,
                                            std::function<void(const nlohmann::json& payload)> handler) {
    std::lock_guard lock(impl_->mutex);
    const ListenerId id = impl_->next_listener++;
    impl_->listeners.emplace(id, detail::Listener{std::move(event), std::move(handler)});
    return id;
}

void Application::unlisten(ListenerId id) {
    std::lock_guard lock(impl_->mutex);
    impl_->listeners.erase(id);
}

void* Application::manage_erased(std::type_index type, std::shared_ptr<void> value) {
    std::lock_guard lock(impl_->mutex);
    auto [it, inserted] = impl_->states.try_emplace(type, std::move(value));
    return it->second.get();
}

void* Application::state_erased(std::type_index type) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->states.find(type);
    return it == impl_->states.end() ? nullptr : it->second.get();
}

bool Application::run_on_main(const std::function<void()>& work) {
    return detail::run_on_main(work);
}

void Application::post_to_main(std::function<void()> work) {
    detail::post_to_main(std::move(work));
}

bool Application::on_main_thread() {
    return detail::on_main_thread();
}

TaskRuntime& Application::runtime() {
    return impl_->runtime;
}

const PackageInfo& Application::package() const {
    return impl_->spec.package;
}

}  // namespace kelmi::webview
