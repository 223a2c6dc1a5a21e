#pragma once
// The shared task runtime: a pool that grows on demand, since an install or a running game holds
// its task for hours. Idle workers are reused; blocking task bodies are fine.
#include <cstddef>
#include <functional>

namespace kelvane {

class TaskPool {
public:
    static TaskPool& shared();
    void spawn(std::function<void()> task);
    // Waits until no task runs (tests and the command driver only).
    void wait_idle();
    std::size_t threads() const;

    TaskPool();
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

private:
    struct Impl;
    Impl* impl_;
};

} // namespace kelvane
