#pragma once
// Shell commands for the tests that look at the secret store and the session bus as another app's
// client would (secret-tool, dbus-send).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <optional>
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

// How long another client's call waits for the secret service or the bus: long enough for a busy
// machine; a call cut there has no answer, which the tests never read as "no entry".
inline constexpr int kClientSeconds = 30;

// Runs the command line `args` with its standard error in its output and, when given,
// `printf_input` (with printf's escapes) on its standard input; its exit status and output. When
// it is cut at kClientSeconds, the calling test fails, naming it, and the answer is nullopt.
inline std::optional<std::pair<int, std::string>> client(
    const std::string& args, const std::optional<std::string>& printf_input = {}) {
    std::string command = "timeout " + std::to_string(kClientSeconds) + " " + args + " 2>&1";
    if (printf_input) command = "printf '" + *printf_input + "' | " + command;
    auto done = sh(command);
    if (done.first == 124) {
        ADD_FAILURE() << args << ": no answer within " << kClientSeconds << " s";
        return std::nullopt;
    }
    return done;
}

// The secret of the entry with `attributes` ("service S username U") as secret-tool finds it;
// nullopt when there is none. Any other outcome (no secret service, no answer) fails the test.
inline std::optional<std::string> tool_lookup(const std::string& attributes) {
    const auto done = client("secret-tool lookup " + attributes);
    if (!done) return std::nullopt;
    const auto& [status, out] = *done;
    if (status == 0) return out;
    if (status != 1 || !out.empty()) ADD_FAILURE() << "secret-tool lookup " << attributes << ": " << out;
    return std::nullopt;  // status 1 and nothing said: no such entry
}

// Runs secret-tool `args` (store, search, clear); its output when it succeeded (for clear: also
// when there was nothing to clear), nullopt after failing the test otherwise.
inline std::optional<std::string> tool(const std::string& args,
                                       const std::optional<std::string>& printf_input = {}) {
    const auto done = client("secret-tool " + args, printf_input);
    if (!done) return std::nullopt;
    const auto& [status, out] = *done;
    const bool nothing_to_clear = args.rfind("clear ", 0) == 0 && status == 1 && out.empty();
    if (status == 0 || nothing_to_clear) return out;
    ADD_FAILURE() << "secret-tool " << args << " (status " << status << "): " << out;
    return std::nullopt;
}

// The unique name of the connection that owns `name` on the session bus; nullopt when none does.
// A bus that does not answer, or answers otherwise, fails the test.
inline std::optional<std::string> name_owner(const std::string& name) {
    const auto done = client(
        "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
        "org.freedesktop.DBus.GetNameOwner string:" +
        name);
    if (!done) return std::nullopt;
    const auto& [status, out] = *done;
    const auto open = out.find('"');
    const auto close = open == std::string::npos ? open : out.find('"', open + 1);
    if (status == 0 && close != std::string::npos) return out.substr(open + 1, close - open - 1);
    if (out.find("org.freedesktop.DBus.Error.NameHasNoOwner") == std::string::npos) {
        ADD_FAILURE() << "GetNameOwner " << name << " (status " << status << "): " << out;
    }
    return std::nullopt;
}

}  // namespace kelmi::signin::testing
