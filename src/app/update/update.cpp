// The update commands that reach the Application: progress events and the exit after an
// installer was started. The file work is in update_core.cpp.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "app/update/update.h"
#include "common/fatal.h"
#include "webview/application.h"

namespace kelmi::app {

constexpr std::chrono::milliseconds EXIT_AFTER_INSTALL_DELAY{900};

webview::Outcome emit_update_progress(webview::Application& app, const UpdateProgress& progress) {
    // As text: the page reads the keys in the order update_progress_json() writes them.
    return app.emit_json(kUpdateProgressEvent, update_progress_json(progress));
}

void exit_after_installer(webview::ExitHandle app) {
    std::this_thread::sleep_for(EXIT_AFTER_INSTALL_DELAY);
    // The Application may already be gone when its loop ended some other way meanwhile.
    if (app.exit(0)) return;
    std::fflush(nullptr);
    std::_Exit(0);
}

Reply kelmi_update_chunk(webview::Application& app, UpdateDownload& slot, const std::string& data) {
    return detail::update_chunk(
        slot, data, [&app](const UpdateProgress& progress) { (void)emit_update_progress(app, progress); });
}

Reply kelmi_update_install(webview::Application& app, UpdateDownload& slot) {
    return detail::update_install(slot, [&app] {
        try {
            std::thread(exit_after_installer, app.exit_handle()).detach();
        } catch (const std::system_error& e) {
            fatal("cannot start the thread that ends the application: ", e.what());
        }
    });
}

}  // namespace kelmi::app
