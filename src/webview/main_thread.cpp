/*
 * Carries work from other threads to the GLib main loop and, where asked, blocks the caller until
 * it is done. Work travels as a heap-allocated function in a one-shot source. One mutex guards
 * both the gate and the progress of each waited-for call, so finishing work and shutting the gate
 * wake the same condition, and each waiter rechecks its own state. The main thread has to be
 * recorded first, since until then no thread counts as the main one.
 */
#include "webview/main_thread.h"

#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "common/fatal.h"
#include "common/guarded.h"

namespace kelmi::webview {
namespace {

std::atomic<std::thread::id> g_main_thread{};

// One lock and one condition for every waiter of run_on_main: calls are few, and shutting the
// gate must wake them all.
std::mutex g_gate_mutex;
std::condition_variable g_gate_changed;
bool g_gate_open = false;

enum class CallState { pending, running, done, abandoned };

struct MainCall {
    const std::function<void()>* work = nullptr;  // the caller's; never touched once abandoned
    CallState state = CallState::pending;
    std::exception_ptr error;
};

// Runs once; the source's destroy notify frees the function, so it is freed even if the source is
// removed without having run.
gboolean run_posted(gpointer data) {
    guarded("main loop", *static_cast<std::function<void()>*>(data));
    return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

}  // namespace

void assert_main_thread(const char* where) {
    const auto main_id = g_main_thread.load(std::memory_order_relaxed);
    if (main_id != std::thread::id{} && main_id != std::this_thread::get_id()) {
        fatal(where, ": called off the main thread");
    }
}

namespace detail {

void set_main_thread() {
    g_main_thread.store(std::this_thread::get_id());
}

bool on_main_thread() {
    return g_main_thread.load() == std::this_thread::get_id();
}

void open_main_gate() {
    std::lock_guard lock(g_gate_mutex);
    g_gate_open = true;
}

void shut_main_gate() {
    {
        std::lock_guard lock(g_gate_mutex);
        g_gate_open = false;
    }
    g_gate_changed.notify_all();
}

bool main_gate_open() {
    std::lock_guard lock(g_gate_mutex);
    return g_gate_open;
}

void post_to_main(std::function<void()> work) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(work)),
                    delete_posted);
}

bool run_on_main(const std::function<void()>& work) {
    if (on_main_thread()) {
        work();
        return true;
    }
    auto call = std::make_shared<MainCall>();
    call->work = &work;
    {
        std::lock_guard lock(g_gate_mutex);
        // The gate may still shut between this check and the wait below; the wait then finds the
        // call pending behind a shut gate and gives up.
        if (!g_gate_open) return false;
    }
    post_to_main([call] {
        {
            std::lock_guard lock(g_gate_mutex);
            if (call->state != CallState::pending) return;  // the caller gave up
            call->state = CallState::running;
        }
        // Caught here so that the call still reaches done and the waiter wakes to rethrow it.
        try {
            (*call->work)();
        } catch (...) {
            call->error = std::current_exception();
        }
        {
            std::lock_guard lock(g_gate_mutex);
            call->state = CallState::done;
        }
        g_gate_changed.notify_all();
    });
    std::unique_lock lock(g_gate_mutex);
    g_gate_changed.wait(lock, [&] {
        // Once work is running, a shut gate does not end the wait, because `work` is a reference
        // into the caller's frame.
        return call->state == CallState::done || (call->state == CallState::pending && !g_gate_open);
    });
    if (call->state != CallState::done) {
        // Still under the lock the wait returned with, so the posted closure cannot switch from
        // pending to running in between.
        call->state = CallState::abandoned;
        return false;
    }
    if (call->error) std::rethrow_exception(call->error);
    return true;
}

bool run_on_main_until_done(std::function<void(std::function<void()> done)> start) {
    struct AsyncCall {
        bool finished = false;
        bool abandoned = false;
    };
    auto call = std::make_shared<AsyncCall>();
    std::function<void()> done = [call] {
        {
            std::lock_guard lock(g_gate_mutex);
            call->finished = true;
        }
        g_gate_changed.notify_all();
    };
    if (on_main_thread()) {
        start(std::move(done));
        for (;;) {
            {
                std::lock_guard lock(g_gate_mutex);
                if (call->finished) return true;
            }
            // Blocks until a source is dispatched; the condition variable does not wake it, which
            // is why `done` belongs on the main thread.
            g_main_context_iteration(nullptr, TRUE);
        }
    }
    {
        std::lock_guard lock(g_gate_mutex);
        if (!g_gate_open) return false;
    }
    post_to_main([call, start = std::move(start), done = std::move(done)] {
        {
            std::lock_guard lock(g_gate_mutex);
            if (call->abandoned) return;
        }
        start(done);
    });
    std::unique_lock lock(g_gate_mutex);
    // Unlike run_on_main, this gives up even after `start` has begun, so whatever `start` leaves
    // running must own its data; a late `done` only touches the shared call.
    g_gate_changed.wait(lock, [&] { return call->finished || !g_gate_open; });
    if (!call->finished) {
        call->abandoned = true;
        return false;
    }
    return true;
}

}  // namespace detail
}  // namespace kelmi::webview
