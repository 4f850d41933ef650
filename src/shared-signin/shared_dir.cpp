/*
 * Finds and opens the directory that sign-in state is shared through, and reads from it the time
 * of the last sign-out. The directory's path comes from environment variables, with a hash of the
 * home directory in its name, so processes agree on it only when those variables match. The marker
 * is read through the descriptor of the opened directory, then parsed as a signed decimal number.
 * Failures to open the directory come back as text, while a marker that cannot be read or parsed
 * counts as 0.
 */
#include "shared-signin/shared_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/ascii.h"
#include "common/utf8.h"

namespace kelmi::signin {
namespace {

const char* non_empty_env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

// An empty `home` skips the loop and gives "kelmi-signin-84222325", the starting value in hex.
std::string shared_dir_name(std::string_view home) {
    // 64-bit FNV-1a kept to its low 32 bits, which the 32-bit arithmetic below gives exactly.
    std::uint32_t hash = 0x84222325u;
    for (unsigned char byte : home) {
        hash ^= byte;
        hash *= 0x1b3u;
    }
    // Eight hex digits and the terminating NUL.
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", hash);
    return std::string("kelmi-signin-") + hex;
}

// An explicit directory is used as it stands, without the hashed name. An empty XDG_RUNTIME_DIR
// counts as unset, but an empty TMPDIR is kept and yields a relative path.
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
    // A home that is not UTF-8 gets the same name as an unset one.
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

// "+5" gives 5 and "-5" gives -5; "+-5", "5x" and 9223372036854775808 (one above the int64
// maximum) give 0, which callers cannot tell from a written "0".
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
        if (!is_ascii_digit(c)) return 0;
    }
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

Result<UniqueFd, std::string> open_shared_dir(const std::filesystem::path& dir) {
    using Kind = PrivateDirError::Kind;
    auto opened = open_private_dir(AT_FDCWD, dir.native());
    if (opened) return std::move(*opened);
    const PrivateDirError& e = opened.error();
    switch (e.kind) {
        case Kind::Link:
        case Kind::NotDirectory:
            break;
        case Kind::Open:
            // These codes also mean a link or a non-directory, so they share the message after the
            // switch.
            if (e.code == ELOOP || e.code == ENOTDIR) break;
            return Err(std::string("cannot open the shared directory: ") + std::strerror(e.code));
        case Kind::Stat:
            return Err(std::string("cannot stat the shared directory: ") + std::strerror(e.code));
        case Kind::Foreign:
            return Err(std::string("the shared directory belongs to another user"));
    }
    return Err(std::string("the shared directory is not a directory (or is a symbolic link)"));
}

std::int64_t read_signed_out_at(const std::filesystem::path& dir) {
    const auto dir_fd = open_shared_dir(dir);
    if (!dir_fd) return 0;
    int fd = -1;
    do {
        // O_NOFOLLOW refuses a symbolic link in the marker's place, and O_NONBLOCK keeps a FIFO
        // there from blocking the open.
        fd = ::openat(dir_fd->get(), SIGNED_OUT_FILE.data(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return 0;
    const UniqueFd file(fd);
    // A marker is a number of at most 20 digits: a longer file is damaged, and is not read whole.
    std::string content;
    // The extra byte tells a file of exactly the maximum length from a longer one.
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
