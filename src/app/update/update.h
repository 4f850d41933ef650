#pragma once
// Self-update: the page streams an installer in base64 pieces, the shell writes it to a file of
// this user's own and starts it. Inline commands.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "app/reply.h"

namespace kelmi::webview {
class Application;
}

namespace kelmi::app {

// The one download of the process, managed by the Application and injected as `slot`.
struct UpdateDownload {
    std::mutex lock;
    std::optional<std::filesystem::path> path;
    std::uint64_t total = 0;
    std::uint64_t received = 0;
};

Reply kelmi_update_begin(UpdateDownload& slot, const std::string& filename,
                         std::optional<std::uint64_t> total);
Reply kelmi_update_chunk(webview::Application& app, UpdateDownload& slot, const std::string& data);
Reply kelmi_update_install(webview::Application& app, UpdateDownload& slot);

}  // namespace kelmi::app
