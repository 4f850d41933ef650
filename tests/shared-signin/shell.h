#pragma once
// A shell command for the tests that look at the secret store as another app's keyring client
// would (secret-tool).
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <utility>

namespace kelmi::signin::testing {

// Runs `command` with /bin/sh; returns its exit status (-1 when it did not exit) and its output.
inline std::pair<int, std::string> sh(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return {-1, out};
    char buf[512];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = ::pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

}  // namespace kelmi::signin::testing
