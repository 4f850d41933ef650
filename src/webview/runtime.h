#pragma once
// The async runtime of the shell: a few task threads for page commands that run as tasks, and a
// pool of blocking threads for work that sleeps or waits on the network, the disk or D-Bus.
// No GTK here: work reaches GTK only through Application's main-loop calls.
//
// Shutdown: stop() (and the destructor) stop taking work, drop what is still queued (a dropped
// spawn_blocking job leaves its future with a broken promise) and wait a bounded time for running
// work to end. Work that is still running then (a job blocked in a network call) is left on its
// detached thread, so the process can end promptly; the pools' own state stays valid for it.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace kelmi::webview {

class TaskRuntime {
public:
    TaskRuntime();
    ~TaskRuntime();
    TaskRuntime(const TaskRuntime&) = delete;
    TaskRuntime& operator=(const TaskRuntime&) = delete;

    // Stops both pools (see above); true when every thread ended within `grace`. Later calls
    // return the first answer; work submitted after it is dropped.
    bool stop(std::chrono::milliseconds grace);

    // Runs `task` on a task thread; nobody waits for it. An exception that escapes `task` is
    // caught and written to standard error; it never ends the process.
    void spawn(std::function<void()> task);

    // Runs `job` on the blocking pool. The future carries its result, or the exception that
    // escaped it (the awaiting side turns that into its own failure).
    template <class F>
    auto spawn_blocking(F job) -> std::future<std::invoke_result_t<F>> {
        using R = std::invoke_result_t<F>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(job));
        auto future = task->get_future();
        submit_blocking([task] { (*task)(); });
        return future;
    }

    // Runs `job` on the blocking pool; nobody waits for it (it answers through what it holds). An
    // exception that escapes `job` is caught and written to standard error. A job dropped at
    // shutdown is destroyed without running, on the thread that stops the runtime.
    void submit_blocking(std::function<void()> job);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelmi::webview
