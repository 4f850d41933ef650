#pragma once
// Self-update: the page streams an installer in base64 pieces, the shell writes it to a file of
// this user's own and starts it. Inline commands.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/reply.h"

namespace kelmi::webview {
class Application;
class ExitHandle;
struct Error;
}  // namespace kelmi::webview

namespace kelmi::app {

// The one download of the process, managed by the Application and injected as `slot`.
struct UpdateDownload {
    std::mutex lock;
    std::optional<std::filesystem::path> path;
    std::uint64_t total = 0;
    std::uint64_t received = 0;
    // The file that begin created (device and inode): chunks append to it and install starts it
    // only while the name still leads to that very file.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

Reply kelmi_update_begin(UpdateDownload& slot, const std::string& filename,
                         std::optional<std::uint64_t> total);
Reply kelmi_update_chunk(webview::Application& app, UpdateDownload& slot, const std::string& data);
Reply kelmi_update_install(webview::Application& app, UpdateDownload& slot);

inline constexpr std::size_t MAX_INSTALLER_NAME_BYTES = 128;
inline constexpr std::string_view kUpdateProgressEvent = "kelmi://update-progress";

// The last path part of `filename`, kept to ASCII letters, digits, "-", "." and "_", without
// leading or trailing dots; fails "bad installer name" or "unsupported installer kind".
Result<std::string> sanitize_installer_name(std::string_view filename);

// Standard base64; tab, line feed, carriage return and blank are skipped, the first "=" ends the
// data, left-over bits are dropped; any other byte fails "bad base64".
Result<std::string> decode_base64_chunk(std::string_view data);

// received / total x 100 rounded half away from zero, at most 100; -1 when total is 0.
std::int32_t update_percent(std::uint64_t received, std::uint64_t total);

struct UpdateProgress {
    std::uint64_t received = 0;
    std::uint64_t total = 0;
    std::int32_t percent = 0;
};
// {"received":…,"total":…,"percent":…}: compact, in this key order.
std::string update_progress_json(const UpdateProgress& progress);
// Returns webview::Outcome, spelled out: the file side (update_core.cpp) includes this header and
// does not see the webview layer, so its Error is only declared here.
Result<void, webview::Error> emit_update_progress(webview::Application& app, const UpdateProgress& progress);

// How an installer file is started: program (argv[0]) and its further arguments.
struct InstallerCommand {
    std::string program;
    std::vector<std::string> args;
    bool make_executable = false;  // set the file's mode to 0755 first
    bool runs_the_file = false;    // the program is the file itself: started through its descriptor
};
InstallerCommand installer_command(const std::filesystem::path& file);

// The download folder: the temporary directory (TMPDIR, else /tmp) joined with "kelmi-update".
std::filesystem::path update_folder();
// Where the download goes instead when another user's folder, file or link stands under that
// name: the same joined with "kelmi-update-<uid>" (this user's id).
std::filesystem::path own_update_folder();

// Body of the thread started after an installer: ends the application with 0 after 0.9 s (the
// process, when the application is gone by then or cannot take the exit).
void exit_after_installer(webview::ExitHandle app);

namespace detail {
// What the user and group databases say of a user (passwd) and of a group (group).
struct UserEntry {
    std::string name;
    gid_t primary_gid = 0;
};
struct GroupEntry {
    std::string name;
    gid_t gid = 0;
    std::vector<std::string> members;  // the names listed in the group (gr_mem)
};
// Whether `group` is the user's private group, one that gives no other user a right: the user's
// primary group, named as the user, listing no member but the user. A group-writable directory of
// that group is the user's alone (another user that has it as primary group is not looked for).
bool is_private_group(const UserEntry& user, const GroupEntry& group);

// The commands' own work, with what they hand the Application taken as callbacks.
Reply update_chunk(UpdateDownload& slot, const std::string& data,
                   const std::function<void(const UpdateProgress&)>& progress);
// `started` runs once the installer has been started, before the reply; `checked`, when given,
// after the file passed its checks, just before it is started (for tests).
Reply update_install(UpdateDownload& slot, const std::function<void()>& started,
                     const std::function<void()>& checked = {});
}  // namespace detail

}  // namespace kelmi::app
