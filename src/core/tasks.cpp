#include "kelvane/core/tasks.hpp"

#include "kelvane/core/log.hpp"
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace kelvane {

struct TaskPool::Impl {
    std::mutex mutex;
    std::condition_variable work_cv;
    std::condition_variable idle_cv;
    std::deque<std::function<void()>> queue;
    std::size_t threads = 0;
    std::size_t idle = 0;
    std::size_t running = 0;
};

TaskPool::TaskPool() : impl_(new Impl) { }

// Workers are detached and the pool is never destroyed while they run (the shared pool lives
// for the process); a local pool is only used by tests that wait for it to go idle first.
TaskPool::~TaskPool() = default;

TaskPool& TaskPool::shared()
{
    static TaskPool* pool = new TaskPool;
    return *pool;
}

void TaskPool::spawn(std::function<void()> task)
{
    Impl* impl = impl_;
    std::unique_lock lock(impl->mutex);
    impl->queue.push_back(std::move(task));
    ++impl->running;
    if (impl->idle > impl->queue.size() - 1) {
        impl->work_cv.notify_one();
        return;
    }
    ++impl->threads;
    lock.unlock();
    // Any thread; an idle worker waits 30 s for more work, then ends.
    std::thread([impl] {
        std::unique_lock lock(impl->mutex);
        for (;;) {
            if (impl->queue.empty()) {
                ++impl->idle;
                bool got = impl->work_cv.wait_for(lock, std::chrono::seconds(30), [impl] { return !impl->queue.empty(); });
                --impl->idle;
                if (!got) {
                    --impl->threads;
                    return;
                }
            }
            auto job = std::move(impl->queue.front());
            impl->queue.pop_front();
            lock.unlock();
            try {
                job();
            } catch (const std::exception& e) {
                log::error(log::kCore, "a task ended with an exception: {}", e.what());
            } catch (...) {
                log::error(log::kCore, "a task ended with an unknown exception");
            }
            job = nullptr;
            lock.lock();
            if (--impl->running == 0)
                impl->idle_cv.notify_all();
        }
    }).detach();
}

void TaskPool::wait_idle()
{
    std::unique_lock lock(impl_->mutex);
    impl_->idle_cv.wait(lock, [this] { return impl_->running == 0; });
}

std::size_t TaskPool::threads() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->threads;
}

} // namespace kelvane
