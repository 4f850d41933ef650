#pragma once
// Starting helper programs by argument vector, never through a shell: nothing in an argument can
// change which program runs. Used by the speech commands, the installer start and
// kelmi_open_app_window (the program itself, started anew for a window of its own).
//
// Nothing here waits for a child on the calling thread: every child is reaped by a child watch
// on GLib's default main context, and what a caller learns of its end arrives there too. Call
// these on the thread that runs that context (the main thread of the program).
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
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

// Starts the program and returns at once. The child is reaped by a child watch on GLib's
// default main context, so it never stays a zombie while that context runs.
Result<pid_t> start_reaped(const std::vector<std::string>& argv, Streams streams);

// The same for the file open on `file` (the caller keeps the descriptor): the child runs the
// very file that descriptor refers to, whatever has become of its name since it was opened.
// argv[0] is only the name the program is told. The child also holds a read-only descriptor of
// the file as its descriptor 3 (a script's interpreter reads the script through it).
Result<pid_t> start_file_reaped(int file, const std::vector<std::string>& argv, Streams streams);

// Starts the program like start_reaped and calls `ended` once on the default main context: with
// the child's wait status (see <sys/wait.h>) when it ends within `limit`, else with nothing when
// `limit` has passed (the child is still reaped whenever it ends). A start failure is returned
// and `ended` is never called.
using Ended = std::function<void(std::optional<int> wait_status)>;
Result<pid_t> start_watched(const std::vector<std::string>& argv, Streams streams,
                            std::chrono::milliseconds limit, Ended ended);

}  // namespace kelmi::app::child
