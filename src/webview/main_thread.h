#pragma once
// The main (GTK) thread and the one hop to its loop. Everything that touches GTK or WebKit runs on
// the main thread; other threads reach it only through run_on_main / post_to_main.
#include <functional>

namespace kelmi::webview {

// Aborts with a message naming `where` when called on a thread other than the main thread (once
// one is known). Kept in every build: it is one comparison, and a GTK call from another thread
// corrupts state without any other sign.
void assert_main_thread(const char* where = __builtin_FUNCTION());

namespace detail {

// The calling thread becomes the main thread.
void set_main_thread();
bool on_main_thread();

// The gate of run_on_main. While it is shut, run_on_main called off the main thread returns false
// at once, and callers still waiting for work that has not started give up with false. The
// application opens it when it is created and shuts it when its loop has ended.
void open_main_gate();
void shut_main_gate();
bool main_gate_open();

// Runs `work` on the main thread: at once when called there, otherwise queued to the main loop
// and waited for. False when the loop cannot take it (the gate is shut). An exception thrown by
// `work` on the main thread is rethrown to the waiting caller.
bool run_on_main(const std::function<void()>& work);

// Runs `start` on the main thread and waits until it, or what it started, calls the `done` it
// was given (on the main thread, perhaps from a later callback). Off the main thread the caller
// waits without holding the loop; false when the gate is shut first. On the main thread the wait
// iterates the main context (a nested loop), so other main-loop work keeps running meanwhile.
bool run_on_main_until_done(std::function<void(std::function<void()> done)> start);

// Queues `work` to the main loop, also when called on the main thread; nobody waits. An
// exception that escapes `work` is written to standard error.
void post_to_main(std::function<void()> work);

}  // namespace detail
}  // namespace kelmi::webview
