#pragma once
// The user's locale as the shell reads it: the window title and the language the page boots in.
// Text checks (well-formed UTF-8, Unicode white-space trimming) are the shared ones of
// "common/utf8.h".
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelmi::app {

// Looks up one environment variable; nothing when it is unset. The real one reads the process
// environment; tests pass a table.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env(const char* name);

inline constexpr std::string_view kEnglishTitle = "Notes & Wiki";
// "Notes and Wiki" in Persian, with its two zero-width non-joiners.
inline constexpr std::string_view kPersianTitle =
    "\u06CC\u0627\u062F\u062F\u0627\u0634\u062A\u200C\u0647\u0627 \u0648 "
    "\u062F\u0627\u0646\u0634\u200C\u0646\u0627\u0645\u0647";

// The main window's title from LANGUAGE, LC_ALL, LC_MESSAGES and LANG: Persian for a Persian
// language, English otherwise; a C or POSIX locale always gives English.
std::string window_title_for_locale(const EnvLookup& env = process_env);

// The language part (before "-", ".", "@" or "_"), trimmed and ASCII-lower-cased, is one of fa,
// fas, per, pes, prs.
bool is_persian_locale(std::string_view locale);

// The two-byte language the page boots in, from LC_ALL, LC_MESSAGES, LANG (the first that gives
// one), or empty.
std::string boot_language(const EnvLookup& env = process_env);

}  // namespace kelmi::app
