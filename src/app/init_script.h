#pragma once
// The init scripts of the windows: a few page globals, then the page script of the bridge.
#include <string>
#include <string_view>

namespace kelmi::url {
class Url;
}

namespace kelmi::app {

// `text` as a double-quoted string literal that reads back as the same characters: backslash and
// double quote escaped with a backslash; tab, carriage return, line feed and NUL as \t \r \n \0;
// every other control, format, separator (but the space), private-use, unassigned or combining
// (grapheme-extending) character as \u{hex}; everything else as it stands. A byte that is not
// part of well-formed UTF-8 reads as U+FFFD.
std::string quote_literal(std::string_view text);

// The main window's script: the start address and the boot language as page globals, then the
// bridge script.
std::string main_window_init_script(std::string_view start_url, std::string_view boot_language);

// The script of every further window: the panel address (the parsed panel URL's text) as a page
// global, then the bridge script. It carries no boot language.
std::string extra_window_init_script(const url::Url& panel_url);

}  // namespace kelmi::app
