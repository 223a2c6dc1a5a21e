#pragma once
// The clock the music thread waits on. The real one is the monotonic clock; tests drive a virtual
// one so that the 250 ms tick is checked without sleeping.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace kelvane {

class MusicClock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~MusicClock() = default;
    virtual time_point now() const = 0;
    // Blocks until `ready()` holds or this clock reaches `deadline`. `lock` (held on entry and on
    // return) guards what `ready` reads; whoever changes that state notifies `cv`.
    virtual void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
        const std::function<bool()>& ready)
        = 0;
};

class SteadyMusicClock final : public MusicClock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
        const std::function<bool()>& ready) override
    {
        cv.wait_until(lock, deadline, ready);
    }
};

} // namespace kelvane
