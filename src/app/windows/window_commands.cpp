#include "app/windows/window_commands.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "app/init_script.h"
#include "app/process/child_process.h"
#include "app/start.h"
#include "app/windows/window_rules.h"
#include "webview/application.h"

namespace kelmi::app {
namespace {

// Leaving full screen, unmaximizing and resizing are requests that the window manager answers
// later. A resize sent before it has left full screen and maximized is undone when it restores the
// old size, and a window centred before it has the new size is centred for the old one. So "size"
// waits for each answer (the events that bring it, not a fixed time). The bounds only end the wait
// for a window manager that never answers; a centring still comes when the size does.
constexpr auto kRestoreBound = std::chrono::seconds(5);
constexpr auto kResizeBound = std::chrono::seconds(5);

// A step's failure as the page reads it.
Reply failed(const webview::Error& error) {
    return Err(webview::error_text(error));
}

Reply done(const webview::Outcome& step) {
    if (!step) return failed(step.error());
    return nlohmann::json(nullptr);
}

}  // namespace

Reply kelmi_window_ctl(webview::Window& caller, const std::string& op, std::optional<double> width,
                       std::optional<double> height) {
    const auto parsed = parse_window_op(op);
    if (!parsed) return make_err("kelmi_window_ctl: unknown op");
    switch (*parsed) {
        case WindowOp::size: {
            const LogicalSize size = ctl_size(width, height);
            // Leaving full screen and unmaximizing may fail on a window in neither state; the size
            // is what the page asked for, so only that step answers.
            (void)caller.set_fullscreen(false);
            (void)caller.unmaximize();
            (void)caller.wait_restored(kRestoreBound);
            if (auto resized = caller.set_inner_size(size.width, size.height); !resized) {
                return failed(resized.error());
            }
            (void)caller.wait_resized(kResizeBound);
            (void)caller.center();
            return nlohmann::json(nullptr);
        }
        case WindowOp::front:
            (void)caller.show();
            return done(caller.focus());
        case WindowOp::close:
            return done(caller.close());
        case WindowOp::framed:
            return done(caller.set_decorations(true));
        case WindowOp::frameless:
            return done(caller.set_decorations(false));
        case WindowOp::maximize:
            return done(caller.maximize());
        case WindowOp::fullscreen:
            return done(caller.set_fullscreen(true));
    }
    return make_err("kelmi_window_ctl: unknown op");
}

Reply kelmi_open_window(webview::Application& app, const std::string& url, std::optional<double> width,
                        std::optional<double> height, const std::optional<std::string>& label,
                        const std::optional<std::string>& title) {
    auto admitted = admit_window_address(url, panel_url());
    if (!admitted) return Err(open_window_refusal_text(admitted.error()));

    const std::string window_label = sanitize_window_label(label);
    const LogicalSize size = open_window_size(width, height);
    webview::WindowSpec spec;
    spec.label = window_label;
    spec.title = open_window_default_title(title);
    spec.width = size.width;
    spec.height = size.height;
    spec.focused = true;
    spec.url = admitted->address.href();
    spec.init_scripts.push_back(extra_window_init_script(admitted->panel));

    // Finding the label and building its window are one step on the main thread: two calls with
    // one label at once would otherwise both find it free, and the second would fail to build.
    std::optional<Reply> reply;
    const bool ran = app.run_on_main([&] {
        if (auto existing = app.window(window_label)) {
            // An open window keeps its address, title and size: it is only brought forward.
            (void)existing->show();
            (void)existing->focus();
            reply.emplace(nlohmann::json(nullptr));
            return;
        }
        auto window = app.build_window(spec);
        if (!window) {
            reply.emplace(failed(window.error()));
            return;
        }
        (void)window->focus();
        reply.emplace(nlohmann::json(nullptr));
    });
    if (!ran) return failed(webview::Failure::main_loop_gone);
    return std::move(*reply);
}

Reply kelmi_open_app_window(const std::string& url) {
    auto admitted = admit_window_address(url, panel_url());
    if (!admitted) return Err(open_app_window_refusal_text(admitted.error()));

    // The running binary itself, not whatever a PATH lookup would find under its name.
    std::error_code error;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return Err(error.message());

    // The child is reaped by a watch on the main context, so it never lingers as a zombie.
    auto started = child::start_reaped({exe.string(), admitted->address.href()}, child::Streams::inherit);
    if (!started) return Err(std::move(started).error());
    return nlohmann::json(nullptr);
}

}  // namespace kelmi::app
