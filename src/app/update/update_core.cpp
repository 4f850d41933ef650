// The file side of the self-update: names, decoding, the download folder and the installer start.
// Nothing here needs a display; the commands that talk to the Application are in update.cpp.
//
// The folder "kelmi-update" sits in the temporary directory, which every local user can write.
// So it must be this user's own: created 0700, tightened to 0700 when wider, refused when it is
// a symbolic link, not a directory or someone else's; when another user took the name first,
// the folder is "kelmi-update-<uid>" beside it instead. The temporary directory itself must be
// one in which no other user can rename or remove what is ours (this user's or root's, and
// sticky when others, or a group other than this user's private group, can write it), and the
// folder is reached through a descriptor of it. Files in the folder are reached through a
// descriptor of the folder without following links; the installer is started only while its
// name still leads to the file that begin created, and a file installer through the very
// descriptor that was checked.
//
// Operating-system failures are reported with strerror's text ("No such file or directory").
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "app/process/child_process.h"
#include "app/update/update.h"
#include "common/ascii.h"
#include "common/posix.h"
#include "common/utf8.h"

namespace kelmi::app {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> kInstallerExtensions = {".exe", ".msi", ".appimage", ".deb"};
const std::vector<std::string> kSilentInstallerArgs = {"/S", "/UPDATE", "/R"};

struct FolderError {
    std::string text;
    bool unsafe = false;   // the folder is there but not one to trust; else an operating-system error
    bool foreign = false;  // what stands under the folder's name is another user's
};

Result<UniqueFd, FolderError> folder_refused(const fs::path& folder, const char* why, bool foreign = false) {
    return Err(FolderError{
        "update folder " + std::string(why) + ": " + to_valid_utf8(folder.string(), Utf8Errors::each_byte),
        true, foreign});
}

// Calls getpwuid_r or getgrgid_r (`lookup`, given the buffer) with a buffer that grows until the
// entry fits; false when there is no such entry or the lookup fails.
template <class Lookup>
bool look_up_entry(Lookup lookup) {
    std::vector<char> buffer(1024);
    for (;;) {
        const int error = lookup(buffer);
        if (error == 0) return true;
        if (error != ERANGE || buffer.size() >= (std::size_t{1} << 20)) return false;
        buffer.resize(buffer.size() * 2);
    }
}

// This user (the effective one) and the group `gid`, from the user and group databases.
std::optional<std::pair<detail::UserEntry, detail::GroupEntry>> user_and_group(gid_t gid) {
    detail::UserEntry user;
    const bool found_user = look_up_entry([&](std::vector<char>& buffer) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        const int error = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
        if (error != 0) return error;
        if (found == nullptr) return ENOENT;
        user = {entry.pw_name, entry.pw_gid};
        return 0;
    });
    detail::GroupEntry group;
    const bool found_group =
        found_user && look_up_entry([&](std::vector<char>& buffer) {
            struct group entry {};
            struct group* found = nullptr;
            const int error = ::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found);
            if (error != 0) return error;
            if (found == nullptr) return ENOENT;
            group = {entry.gr_name, entry.gr_gid, {}};
            for (char** member = entry.gr_mem; member != nullptr && *member != nullptr; ++member)
                group.members.emplace_back(*member);
            return 0;
        });
    if (!found_group) return std::nullopt;
    return std::pair{std::move(user), std::move(group)};
}

// Whether a user other than this one (or root) can rename or remove entries of the directory.
bool others_can_change(const struct stat& dir) {
    // Its owner can, sticky bit or not.
    if (dir.st_uid != ::geteuid() && dir.st_uid != 0) return true;
    // With the sticky bit the others can only rename or remove what is theirs.
    if ((dir.st_mode & S_ISVTX) != 0) return false;
    if ((dir.st_mode & S_IWOTH) != 0) return true;
    if ((dir.st_mode & S_IWGRP) == 0) return false;
    // A group's write: only a group of this user alone keeps the others out (with a group per
    // user, the usual umask 002 makes every folder of the user group-writable). A group that
    // cannot be looked up counts as shared.
    const auto entries = user_and_group(dir.st_gid);
    return !entries || !detail::is_private_group(entries->first, entries->second);
}

// Opens the download folder after checking it is this user's own directory and no link, in a
// directory that no other user can change, and tightens it to 0700 when wider. With `create`,
// makes it (0700) and the temporary directory's missing parents (0777 before the umask) first.
Result<UniqueFd, FolderError> open_update_folder(const fs::path& folder, bool create) {
    const fs::path parent = folder.parent_path();
    const std::string name = folder.filename().string();
    if (create) {
        std::error_code ec;
        if (!parent.empty()) fs::create_directories(parent, ec);
        if (ec) return Err(FolderError{std::strerror(ec.value())});
    }
    // A link to the temporary directory is taken as it is; what it leads to is checked.
    UniqueFd above(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (above.get() < 0) return Err(FolderError{std::strerror(errno)});
    struct stat st {};
    if (::fstat(above.get(), &st) != 0) return Err(FolderError{std::strerror(errno)});
    if (others_can_change(st)) return folder_refused(folder, "is in a directory that other users can change");

    if (create && ::mkdirat(above.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
        return Err(FolderError{std::strerror(errno)});
    auto opened = open_private_dir(above.get(), name);
    if (!opened) {
        const PrivateDirError& e = opened.error();
        switch (e.kind) {
            case PrivateDirError::Kind::Link:
                return folder_refused(folder, "is a symbolic link", e.foreign);
            case PrivateDirError::Kind::NotDirectory:
                return folder_refused(folder, "is not a directory", e.foreign);
            case PrivateDirError::Kind::Foreign:
                return folder_refused(folder, "is not owned by this user", true);
            case PrivateDirError::Kind::Open:
            case PrivateDirError::Kind::Stat:
                break;
        }
        return Err(FolderError{std::strerror(e.code)});
    }
    UniqueFd dir = std::move(*opened);
    if (::fstat(dir.get(), &st) != 0) return Err(FolderError{std::strerror(errno)});
    if ((st.st_mode & 077) != 0 && ::fchmod(dir.get(), 0700) != 0)
        return Err(FolderError{std::strerror(errno)});
    return dir;
}

bool same_file(const struct stat& st, const UpdateDownload& expected) {
    return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_dev) == expected.device &&
           static_cast<std::uint64_t>(st.st_ino) == expected.inode;
}

constexpr const char* kReplaced = "download file was replaced";

// Base64 alphabet values; the rest mark what a byte does instead.
constexpr std::int8_t kSkip = -1;
constexpr std::int8_t kEnd = -2;
constexpr std::int8_t kBad = -3;
constexpr std::array<std::int8_t, 256> kBase64 = [] {
    std::array<std::int8_t, 256> table{};
    table.fill(kBad);
    const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    }
    for (char c : {'\t', '\n', '\r', ' '}) table[static_cast<unsigned char>(c)] = kSkip;
    table['='] = kEnd;
    return table;
}();

}  // namespace

Result<std::string> sanitize_installer_name(std::string_view filename) {
    const std::size_t slash = filename.find_last_of("/\\");
    const std::string_view last = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
    std::string name;
    for (char c : last) {
        if (is_ascii_alphanumeric(c) || c == '-' || c == '.' || c == '_') name.push_back(c);
    }
    const std::size_t first = name.find_first_not_of('.');
    name = first == std::string::npos ? std::string()
                                      : name.substr(first, name.find_last_not_of('.') - first + 1);
    // A name with no dot left ("...deb" gives "deb") has no kind at all: not an installer's name.
    if (name.empty() || name.size() > MAX_INSTALLER_NAME_BYTES || name.find('.') == std::string::npos) {
        return make_err("bad installer name");
    }
    const std::string lower = ascii_lower(name);
    for (std::string_view ext : kInstallerExtensions) {
        if (lower.ends_with(ext)) return name;
    }
    return make_err("unsupported installer kind");
}

Result<std::string> decode_base64_chunk(std::string_view data) {
    std::string out(data.size() / 4 * 3 + 3, '\0');
    char* put = out.data();
    std::uint32_t bits = 0;
    int count = 0;  // bits collected and not yet written: 0 on a boundary of four letters
    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    const auto* const last = in + data.size();
    for (; in < last; ++in) {
        const std::int8_t v = kBase64[*in];
        if (v >= 0 && count == 0 && last - in >= 4) {
            // Four letters on a boundary, the bulk of a chunk: three bytes at once.
            const std::int8_t b = kBase64[in[1]], c = kBase64[in[2]], d = kBase64[in[3]];
            if ((b | c | d) >= 0) {
                const std::uint32_t group =
                    (static_cast<std::uint32_t>(v) << 18) | (static_cast<std::uint32_t>(b) << 12) |
                    (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
                put[0] = static_cast<char>(group >> 16);
                put[1] = static_cast<char>(group >> 8);
                put[2] = static_cast<char>(group);
                put += 3;
                in += 3;
                continue;
            }
        }
        if (v >= 0) {
            bits = (bits << 6) | static_cast<std::uint32_t>(v);
            count += 6;
            if (count >= 8) {
                count -= 8;
                *put++ = static_cast<char>((bits >> count) & 0xFF);
            }
        } else if (v == kSkip) {
            continue;
        } else if (v == kEnd) {
            break;
        } else {
            return make_err("bad base64");
        }
    }
    out.resize(static_cast<std::size_t>(put - out.data()));
    return out;
}

std::int32_t update_percent(std::uint64_t received, std::uint64_t total) {
    if (total == 0) return -1;
    const double percent = std::round(static_cast<double>(received) / static_cast<double>(total) * 100.0);
    // Never negative, and capped here, so the conversion cannot overflow.
    return static_cast<std::int32_t>(percent > 100.0 ? 100.0 : percent);
}

std::string update_progress_json(const UpdateProgress& progress) {
    return "{\"received\":" + std::to_string(progress.received) +
           ",\"total\":" + std::to_string(progress.total) +
           ",\"percent\":" + std::to_string(progress.percent) + "}";
}

InstallerCommand installer_command(const fs::path& file) {
    const std::string lower = ascii_lower(file.filename().string());
    if (lower.ends_with(".exe") || lower.ends_with(".msi"))
        return {file.string(), kSilentInstallerArgs, false, true};
    if (lower.ends_with(".appimage")) return {file.string(), {}, true, true};
    return {"xdg-open", {file.string()}, false, false};
}

fs::path update_folder() {
    const char* tmp = std::getenv("TMPDIR");
    const fs::path base = tmp != nullptr && *tmp != '\0' ? fs::path(tmp) : fs::path("/tmp");
    return base / "kelmi-update";
}

fs::path own_update_folder() {
    fs::path folder = update_folder();
    folder += "-" + std::to_string(::geteuid());
    return folder;
}

Reply kelmi_update_begin(UpdateDownload& slot, const std::string& filename,
                         std::optional<std::uint64_t> total) {
    auto name = sanitize_installer_name(filename);
    if (!name) return Err(std::move(name).error());
    fs::path folder = update_folder();
    auto dir = open_update_folder(folder, true);
    if (!dir && dir.error().foreign) {
        // Someone else made the name first: this user's own name beside it, checked the same way.
        folder = own_update_folder();
        dir = open_update_folder(folder, true);
    }
    if (!dir) return Err(std::move(dir).error().text);

    // A fresh file rather than a truncated one: whatever stood under the name before (from a time
    // the folder was not yet tightened) is not this download's.
    if (::unlinkat(dir->get(), name->c_str(), 0) != 0 && errno != ENOENT) return os_error(errno);
    UniqueFd file(
        ::openat(dir->get(), name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (file.get() < 0) return os_error(errno);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return os_error(errno);
    if (const int code = file.close_checked(); code != 0) return os_error(code);

    const fs::path path = folder / *name;
    {
        std::lock_guard<std::mutex> hold(slot.lock);
        slot.path = path;
        slot.total = total.value_or(0);
        slot.received = 0;
        slot.device = static_cast<std::uint64_t>(st.st_dev);
        slot.inode = static_cast<std::uint64_t>(st.st_ino);
    }
    return nlohmann::json(to_valid_utf8(path.string(), Utf8Errors::each_byte));
}

namespace detail {

bool is_private_group(const UserEntry& user, const GroupEntry& group) {
    return group.gid == user.primary_gid && group.name == user.name &&
           std::all_of(group.members.begin(), group.members.end(),
                       [&](const std::string& member) { return member == user.name; });
}

Reply update_chunk(UpdateDownload& slot, const std::string& data,
                   const std::function<void(const UpdateProgress&)>& progress) {
    auto bytes = decode_base64_chunk(data);
    if (!bytes) return Err(std::move(bytes).error());

    UpdateProgress now;
    {
        // Held over the whole open-append-close, so chunks of several pages never interleave.
        // State changes only after the I/O succeeded: a failure leaves it as it was.
        std::lock_guard<std::mutex> hold(slot.lock);
        if (!slot.path) return make_err("no download in progress");
        auto dir = open_update_folder(slot.path->parent_path(), false);
        if (!dir) return Err(std::move(dir).error().text);
        UniqueFd file(::openat(dir->get(), slot.path->filename().c_str(),
                               O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
        if (file.get() < 0) return os_error(errno);
        struct stat st {};
        if (::fstat(file.get(), &st) != 0) return os_error(errno);
        if (!same_file(st, slot)) return make_err(kReplaced);
        if (auto written = write_all(file.get(), *bytes); !written) return Err(std::move(written).error());
        if (const int code = file.close_checked(); code != 0) return os_error(code);
        slot.received += bytes->size();
        now = {slot.received, slot.total, update_percent(slot.received, slot.total)};
    }
    progress(now);
    return nlohmann::json(now.received);
}

Reply update_install(UpdateDownload& slot, const std::function<void()>& started,
                     const std::function<void()>& checked) {
    UpdateDownload copy;
    {
        std::lock_guard<std::mutex> hold(slot.lock);
        if (!slot.path) return make_err("no download in progress");
        copy.path = slot.path;
        copy.total = slot.total;
        copy.received = slot.received;
        copy.device = slot.device;
        copy.inode = slot.inode;
    }
    const fs::path& path = *copy.path;

    auto dir = open_update_folder(path.parent_path(), false);
    if (!dir) {
        if (dir.error().unsafe) return Err(std::move(dir).error().text);
        return make_err("incomplete download");
    }
    UniqueFd file(
        ::openat(dir->get(), path.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (file.get() < 0 || ::fstat(file.get(), &st) != 0) return make_err("incomplete download");
    if (!same_file(st, copy)) return make_err(kReplaced);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size == 0 || size != copy.received) return make_err("incomplete download");
    if (copy.total != 0 && copy.total != copy.received) return make_err("size mismatch");

    const InstallerCommand command = installer_command(path);
    if (command.make_executable) (void)::fchmod(file.get(), 0755);

    std::vector<std::string> argv{command.program};
    argv.insert(argv.end(), command.args.begin(), command.args.end());
    if (checked) checked();
    // The file checked above is the one that runs, whatever its name leads to by now. A program
    // that is handed the path (xdg-open) opens it by name; the folder is ours alone and no one
    // else can rename or remove it where it stands.
    auto child = command.runs_the_file
                     ? child::start_file_reaped(file.get(), argv, child::Streams::discard_output)
                     : child::start_reaped(argv, child::Streams::discard_output);
    file.reset();  // read only: a failed close loses nothing
    if (!child) return Err("Failed to start installer: " + std::move(child).error());
    started();
    return nlohmann::json(to_valid_utf8(path.string(), Utf8Errors::each_byte));
}

}  // namespace detail
}  // namespace kelmi::app
