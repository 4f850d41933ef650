#include "webview/runtime.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "common/guarded.h"

namespace kelmi::webview {
namespace {

constexpr int kTaskThreads = 4;
constexpr int kMaxBlockingThreads = 16;

// A queue and the threads that serve it. The threads are detached and share ownership of the pool,
// so a job still blocked (in a network call, say) when the runtime goes keeps valid memory; the
// owner waits for the threads only for a bounded time.
struct Pool : std::enable_shared_from_this<Pool> {
    explicit Pool(const char* what, int max_threads) : what(what), max_threads(max_threads) {}

    const char* what;
    const int max_threads;
    std::mutex mutex;
    std::condition_variable work_ready;
    std::condition_variable thread_ended;
    std::deque<std::function<void()>> queue;
    bool stopping = false;
    int threads = 0;
    int waiting = 0;

    // Called with the lock held.
    void start_thread() {
        ++threads;
        std::thread([self = shared_from_this()] { self->serve(); }).detach();
    }

    void submit(std::function<void()> job) {
        std::lock_guard lock(mutex);
        if (stopping) return;  // dropped: a waiting future sees a broken promise
        queue.push_back(std::move(job));
        if (static_cast<std::size_t>(waiting) < queue.size() && threads < max_threads) start_thread();
        work_ready.notify_one();
    }

    void serve() {
        std::unique_lock lock(mutex);
        for (;;) {
            ++waiting;
            work_ready.wait(lock, [&] { return stopping || !queue.empty(); });
            --waiting;
            if (stopping) break;
            auto job = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            guarded(what, job);
            job = nullptr;  // captured state goes on this thread, before the next wait
            lock.lock();
        }
        --threads;
        thread_ended.notify_all();
    }

    // Stops taking work, drops what is queued (on the calling thread) and waits until `deadline`
    // for the threads to end. True when none is left.
    bool stop(std::chrono::steady_clock::time_point deadline) {
        std::deque<std::function<void()>> dropped;
        std::unique_lock lock(mutex);
        stopping = true;
        dropped.swap(queue);
        work_ready.notify_all();
        lock.unlock();
        dropped.clear();
        lock.lock();
        return thread_ended.wait_until(lock, deadline, [&] { return threads == 0; });
    }
};

}  // namespace

struct TaskRuntime::Impl {
    std::shared_ptr<Pool> tasks = std::make_shared<Pool>("task", kTaskThreads);
    std::shared_ptr<Pool> blocking = std::make_shared<Pool>("blocking job", kMaxBlockingThreads);
    bool stopped = false;
    bool finished = true;
};

TaskRuntime::TaskRuntime() : impl_(std::make_unique<Impl>()) {
    std::lock_guard lock(impl_->tasks->mutex);
    for (int i = 0; i < kTaskThreads; ++i) impl_->tasks->start_thread();
}

TaskRuntime::~TaskRuntime() {
    stop(std::chrono::milliseconds(500));
}

bool TaskRuntime::stop(std::chrono::milliseconds grace) {
    if (!impl_->stopped) {
        impl_->stopped = true;
        const auto deadline = std::chrono::steady_clock::now() + grace;
        // Both pools stop taking work before either waits: a task may be awaiting a blocking job.
        {
            std::lock_guard lock(impl_->tasks->mutex);
            impl_->tasks->stopping = true;
        }
        const bool blocking_done = impl_->blocking->stop(deadline);
        const bool tasks_done = impl_->tasks->stop(deadline);
        impl_->finished = blocking_done && tasks_done;
    }
    return impl_->finished;
}

void TaskRuntime::spawn(std::function<void()> task) {
    impl_->tasks->submit(std::move(task));
}

void TaskRuntime::submit_blocking(std::function<void()> job) {
    impl_->blocking->submit(std::move(job));
}

}  // namespace kelmi::webview
