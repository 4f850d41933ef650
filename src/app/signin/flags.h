#pragma once
// The two command-line flags that report or end the shared sign-in without a window.
#include <optional>
#include <string>
#include <vector>

namespace kelmi::app {
// Scans every argument (the program's name included). When a sign-in flag is present, runs its
// path, prints its one line and returns the exit status; otherwise returns nothing.
std::optional<int> run_signin_flags(const std::vector<std::string>& args);
}  // namespace kelmi::app
