#pragma once
// The barrier at C callbacks: nothing may unwind into GLib, GTK, WebKit or a thread's start
// routine, and a failure there must still leave a trace. `guarded` runs a body; when it throws,
// one line naming the place goes to standard error,
//     "<place>: uncaught exception: <what>"   (std::exception)
//     "<place>: uncaught exception"           (anything else)
// and the caller gets its fallback instead of the body's value.
#include <cstdio>
#include <exception>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kelmi {

namespace detail {
// Only from inside a catch handler: names the exception being handled.
inline void report_uncaught(std::string_view place) noexcept {
    const int length = static_cast<int>(place.size());
    try {
        throw;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%.*s: uncaught exception: %s\n", length, place.data(), e.what());
    } catch (...) {
        std::fprintf(stderr, "%.*s: uncaught exception\n", length, place.data());
    }
}
}  // namespace detail

template <class Body>
void guarded(std::string_view place, Body&& body) noexcept {
    try {
        std::forward<Body>(body)();
    } catch (...) {
        detail::report_uncaught(place);
    }
}

// The body's value, or `fallback` when it throws.
template <class T, class Body>
T guarded(std::string_view place, T fallback, Body&& body) noexcept {
    static_assert(std::is_convertible_v<std::invoke_result_t<Body&&>, T>, "the body must give a T");
    static_assert(std::is_nothrow_move_constructible_v<T>, "a T is moved out of a noexcept function");
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        detail::report_uncaught(place);
    }
    return fallback;
}

}  // namespace kelmi
