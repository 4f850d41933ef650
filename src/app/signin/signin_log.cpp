#include "app/signin/signin_log.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace kelmi::app {

void signin_log(std::string_view text) {
    std::string line;
    line.reserve(16 + text.size());
    line.append("[kelmi-signin] ").append(text).push_back('\n');
    std::string_view left = line;
    // A pipe takes a write of up to PIPE_BUF bytes whole; the loop only matters for a partial write
    // to a file or a terminal.
    while (!left.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, left.data(), left.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        left.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace kelmi::app
