#pragma once
// The sign-in log: one line on standard error per event, "[kelmi-signin] " + text. No token or
// ticket is ever part of a text.
#include <string_view>

namespace kelmi::app {

// Writes "[kelmi-signin] " + `text` + "\n" with one write call, so that lines from several threads
// never interleave. Errors are ignored.
void signin_log(std::string_view text);

}  // namespace kelmi::app
