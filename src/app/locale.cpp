#include "app/locale.h"

#include <unicode/uchar.h>

#include <cstdlib>

#include "common/ascii.h"
#include "common/utf8.h"

namespace kelmi::app {
namespace {

// An environment value that is set and well-formed UTF-8.
std::optional<std::string> text_env(const EnvLookup& env, const char* name) {
    auto v = env(name);
    if (v && !is_valid_utf8(*v)) return std::nullopt;
    return v;
}

// `text` (well-formed UTF-8) lower-cased by the full Unicode mapping without language rules: each
// character by its simple lower-case mapping, except U+0130, the one character whose full mapping
// differs (to "i" and U+0307). The context-dependent final sigma has the length of the plain one.
std::string to_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Scalar c = utf8_decode(text, i);
        if (c.length == 0) {  // never passed in: a malformed byte is dropped
            ++i;
            continue;
        }
        i += c.length;
        if (c.value == 0x130) {
            out += "i\xCC\x87";
            continue;
        }
        append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c.value))));
    }
    return out;
}

// The part before the first "_", ".", "-" or "@" (all of it when there is none).
std::string_view language_part(std::string_view s) {
    return s.substr(0, s.find_first_of("_.-@"));
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

bool is_persian_locale(std::string_view locale) {
    const std::string lang = ascii_lower(language_part(trim_unicode_space(locale)));
    return lang == "fa" || lang == "fas" || lang == "per" || lang == "pes" || lang == "prs";
}

std::string window_title_for_locale(const EnvLookup& env) {
    const auto language = text_env(env, "LANGUAGE");
    std::optional<std::string> locale;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (auto v = text_env(env, name)) {
            if (auto t = trim_unicode_space(*v); !t.empty()) {
                locale = std::string(t);
                break;
            }
        }
    }
    if (!locale || *locale == "C" || *locale == "POSIX" || locale->starts_with("C."))
        return std::string(kEnglishTitle);

    std::string_view lang = *locale;
    if (language) {
        std::string_view rest = trim_unicode_space(*language);
        while (!rest.empty()) {
            std::size_t colon = rest.find(':');
            std::string_view piece = rest.substr(0, colon);
            if (!trim_unicode_space(piece).empty()) {
                lang = piece;
                break;
            }
            if (colon == std::string_view::npos) break;
            rest = rest.substr(colon + 1);
        }
    }
    return std::string(is_persian_locale(lang) ? kPersianTitle : kEnglishTitle);
}

std::string boot_language(const EnvLookup& env) {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        auto v = text_env(env, name);
        if (!v) continue;
        std::string_view part = language_part(*v);
        std::string lower = to_lower(part);
        if (lower.size() == 2) return lower;
    }
    return {};
}

}  // namespace kelmi::app
