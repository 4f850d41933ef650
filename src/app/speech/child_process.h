#pragma once
// Starting helper programs by argument vector, never through a shell: nothing in an argument can
// change which program runs. Used by the speech commands and by the installer start.
#include <sys/types.h>

#include <string>
#include <vector>

#include "common/result.h"

namespace kelmi::app::child {

enum class Streams {
    inherit,         // standard input, output and error as the shell's own
    discard_output,  // standard input inherited; output and error go to /dev/null
};

// argv[0] is the program: looked up on PATH when it holds no "/", else used as the path.
// Descriptors above standard error are not passed on. Errors are the operating system's
// text (strerror); an argument holding a NUL byte cannot be passed and fails "Invalid argument".

// Runs the program and waits for it; the value is its wait status (see <sys/wait.h>).
Result<int> run_and_wait(const std::vector<std::string>& argv, Streams streams);

// Starts the program and returns at once. The child is reaped by a child watch on GLib's
// default main context, so it never stays a zombie while that context runs.
Result<pid_t> start_reaped(const std::vector<std::string>& argv, Streams streams);

}  // namespace kelmi::app::child
