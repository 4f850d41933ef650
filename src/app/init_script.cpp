/*
 * Builds the JavaScript a window starts with: assignments to page globals, followed by the
 * embedded bridge script. Runtime values go through quote_literal, which decodes them one
 * character at a time, writes short escapes for the common cases and asks needs_unicode_escape
 * about the rest. A quote, backslash or line break in an address therefore cannot end its string
 * literal early.
 */
#include "app/init_script.h"

#include <unicode/uchar.h>

#include <cstdio>

#include "common/utf8.h"
#include "kelmi/embedded/desktop_bridge_js.h"
#include "url/url.h"

namespace kelmi::app {
namespace {

bool needs_unicode_escape(char32_t c) {
    if (c < 0x80) return c < 0x20 || c == 0x7F;
    auto cp = static_cast<UChar32>(c);
    // Combining marks such as U+0301 fall in none of the categories below, so they need this test.
    if (u_hasBinaryProperty(cp, UCHAR_GRAPHEME_EXTEND)) return true;
    switch (u_charType(cp)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string quote_literal(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Scalar next = utf8_next(text, i, Utf8Errors::each_byte);
        i += next.length;
        const char32_t c = next.value;
        switch (c) {
            case '\0':
                out += "\\0";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '"':
                out += "\\\"";
                continue;
            default:
                break;
        }
        if (needs_unicode_escape(c)) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
            out += buf;
        } else {
            append_utf8(out, c);
        }
    }
    out += '"';
    return out;
}

std::string main_window_init_script(std::string_view start_url, std::string_view boot_language) {
    // The globals come first so that they are already set when the bridge script runs.
    std::string out = "window.__KL_PANEL_URL=" + quote_literal(start_url) +
                      ";\nwindow.__KL_BOOT_LANG=" + quote_literal(boot_language) + ";\n";
    out += embedded::desktop_bridge_js;
    return out;
}

std::string extra_window_init_script(const url::Url& panel_url) {
    std::string out = "window.__KL_PANEL_URL=" + quote_literal(panel_url.href()) + ";\n";
    out += embedded::desktop_bridge_js;
    return out;
}

}  // namespace kelmi::app
