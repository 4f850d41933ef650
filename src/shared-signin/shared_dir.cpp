#include "shared-signin/shared_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/utf8.h"
#include "shared-signin/fd.h"

namespace kelmi::signin {
namespace {

const char* non_empty_env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

std::string shared_dir_name(std::string_view home) {
    // 64-bit FNV-1a kept to its low 32 bits, which the 32-bit arithmetic below gives exactly.
    std::uint32_t hash = 0x84222325u;
    for (unsigned char byte : home) {
        hash ^= byte;
        hash *= 0x1b3u;
    }
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", hash);
    return std::string("kelmi-signin-") + hex;
}

std::filesystem::path shared_dir() {
    if (const char* dir = non_empty_env("KELMI_SIGNIN_DIR")) return std::filesystem::path(dir);
    std::string base;
    if (const char* runtime = non_empty_env("XDG_RUNTIME_DIR")) {
        base = runtime;
    } else if (const char* tmp = std::getenv("TMPDIR")) {
        base = tmp;
    } else {
        base = "/tmp";
    }
    const char* home = std::getenv("HOME");
    std::string_view home_text = home != nullptr ? std::string_view(home) : std::string_view();
    if (!is_valid_utf8(home_text)) home_text = {};
    const std::string name = shared_dir_name(home_text);
    if (base.empty()) return std::filesystem::path(name);
    return std::filesystem::path(base) / name;
}

std::int64_t now_ms() {
    using namespace std::chrono;
    const auto since_epoch = system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) return 0;
    return duration_cast<milliseconds>(since_epoch).count();
}

std::int64_t parse_signed_out_at(std::string_view text) {
    if (!is_valid_utf8(text)) return 0;
    text = trim_unicode_space(text);
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        // from_chars takes no "+"; a second sign after it is not allowed.
        if (!text.empty() && (text.front() == '-' || text.front() == '+')) return 0;
    }
    if (text.empty()) return 0;
    const std::string_view digits = text.front() == '-' ? text.substr(1) : text;
    if (digits.empty()) return 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
    }
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

namespace {

std::string without_trailing_slashes(const std::filesystem::path& dir) {
    std::string path = dir.native();
    for (;;) {
        if (path.size() > 1 && path.back() == '/') {
            path.pop_back();
        } else if (path.size() > 2 && path.ends_with("/.")) {
            path.resize(path.size() - 2);
        } else {
            return path;
        }
    }
}

}  // namespace

Result<int, std::string> open_shared_dir(const std::filesystem::path& dir) {
    // "ln/" or "ln/." names what the link ln points to, and the open below would follow it: the
    // last component must be the directory's own name for O_NOFOLLOW to see a link.
    const std::string path = without_trailing_slashes(dir);
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR) {
            return Err(std::string("the shared directory is not a directory (or is a symbolic link)"));
        }
        return Err(std::string("cannot open the shared directory: ") + std::strerror(errno));
    }
    UniqueFd owned(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return Err(std::string("cannot stat the shared directory: ") + std::strerror(errno));
    if (st.st_uid != ::geteuid()) return Err(std::string("the shared directory belongs to another user"));
    return owned.release();
}

std::int64_t read_signed_out_at(const std::filesystem::path& dir) {
    auto dir_fd = open_shared_dir(dir);
    if (!dir_fd) return 0;
    UniqueFd dir_owned(*dir_fd);
    int fd = -1;
    do {
        fd = ::openat(*dir_fd, SIGNED_OUT_FILE.data(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return 0;
    UniqueFd file(fd);
    // A marker is a number of at most 20 digits: a longer file is damaged, and is not read whole.
    std::string content;
    char buf[MAX_SIGNED_OUT_LEN + 1];
    while (content.size() <= MAX_SIGNED_OUT_LEN) {
        const ssize_t n = ::read(fd, buf, MAX_SIGNED_OUT_LEN + 1 - content.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return 0;
        if (n == 0) break;
        content.append(buf, static_cast<std::size_t>(n));
    }
    if (content.size() > MAX_SIGNED_OUT_LEN) return 0;
    return parse_signed_out_at(content);
}

}  // namespace kelmi::signin
