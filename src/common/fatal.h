#pragma once
// The one way out of a state from which the program cannot go on: a message on standard error,
// then an abort (no exit handlers, no unwinding; a core dump where the system keeps one).
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string_view>

namespace kelmi {

namespace detail {
[[noreturn]] inline void fatal_line(std::initializer_list<std::string_view> parts) noexcept {
    // One line however many parts: other writers through stdio wait for the lock.
    flockfile(stderr);
    for (std::string_view part : parts) std::fwrite(part.data(), 1, part.size(), stderr);
    std::fputc('\n', stderr);
    funlockfile(stderr);
    std::abort();
}
}  // namespace detail

// Writes the parts one after another and a newline to standard error, and aborts. Builds no
// string: it also serves when memory is short.
template <class... Parts>
[[noreturn]] void fatal(const Parts&... parts) noexcept {
    detail::fatal_line({std::string_view(parts)...});
}

}  // namespace kelmi
