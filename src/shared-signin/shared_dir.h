#pragma once
// The per-user directory through which the maker's desktop apps coordinate their sign-in: it holds
// "device.lock" (lock.h) and "signed-out-at", a millisecond stamp that grows with every sign-out
// everywhere. Its name is derived the same way, to the byte, in every app of the user.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/posix.h"
#include "common/result.h"

namespace kelmi::signin {

inline constexpr std::string_view SIGNED_OUT_FILE = "signed-out-at";

// KELMI_SIGNIN_DIR when set and not empty; otherwise XDG_RUNTIME_DIR (set and not empty) or the
// temporary directory (TMPDIR when set, even empty, else /tmp), joined with shared_dir_name(HOME).
// Computed from the environment at every call; creates nothing.
std::filesystem::path shared_dir();

// "kelmi-signin-" and the low 32 bits of the 64-bit FNV-1a hash of `home`, as 8 lower-case hex
// digits. An unset or non-UTF-8 HOME is hashed as the empty text.
std::string shared_dir_name(std::string_view home);

// Wall-clock Unix time in milliseconds; 0 before 1970.
std::int64_t now_ms();

// The longest "signed-out-at" that is read; a longer file reads as damaged.
inline constexpr std::size_t MAX_SIGNED_OUT_LEN = 64;

// The value of "signed-out-at" in `dir`, or 0 when it is missing, unreadable, longer than
// MAX_SIGNED_OUT_LEN bytes, not UTF-8 or not a decimal 64-bit integer once trimmed of white space.
// Never fails, locks or creates anything.
std::int64_t read_signed_out_at(const std::filesystem::path& dir);

// The marker's text rule alone: an optional sign and ASCII digits between Unicode white space.
std::int64_t parse_signed_out_at(std::string_view text);

// Opens `dir` for use as the shared directory: it must be a real directory (not a symbolic link,
// also when named with a trailing "/" or "/.") owned by this user, since in the temporary directory
// another local user could have made it. Returns the directory's descriptor (O_DIRECTORY,
// close-on-exec) or the reason it is refused.
Result<UniqueFd, std::string> open_shared_dir(const std::filesystem::path& dir);

}  // namespace kelmi::signin
