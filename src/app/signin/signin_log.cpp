#include "app/signin/signin_log.h"

#include <unistd.h>

#include <string>

#include "common/posix.h"

namespace kelmi::app {

void signin_log(std::string_view text) {
    std::string line;
    line.reserve(16 + text.size());
    line.append("[kelmi-signin] ").append(text).push_back('\n');
    // A pipe takes a write of up to PIPE_BUF bytes whole; going on after a partial write only
    // matters for a file or a terminal.
    (void)write_all(STDERR_FILENO, line);
}

}  // namespace kelmi::app
