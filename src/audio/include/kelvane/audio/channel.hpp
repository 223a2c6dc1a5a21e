#pragma once
// An unbounded, ordered channel with many senders and one receiver. Sends never block. The
// receiver learns that the last sender is gone once the queued messages are drained; messages
// sent after the receiver is gone are dropped.
#include "kelvane/audio/clock.hpp"
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kelvane {

namespace detail {
    template <class T>
    struct ChannelCore {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<T> queue;
        std::size_t senders = 0;
        bool receiver_alive = true;
    };
}

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core)
        : core_(std::move(core))
    {
        std::lock_guard lock(core_->mutex);
        ++core_->senders;
    }
    Sender(const Sender& other)
        : Sender(other.core_)
    {
    }
    Sender(Sender&& other) noexcept
        : core_(std::move(other.core_))
    {
    }
    Sender& operator=(Sender other) noexcept
    {
        std::swap(core_, other.core_);
        return *this;
    }
    ~Sender()
    {
        if (!core_)
            return;
        std::lock_guard lock(core_->mutex);
        if (--core_->senders == 0)
            core_->cv.notify_all();
    }

    // False when the receiver is gone (the message is dropped).
    bool send(T message) const
    {
        std::lock_guard lock(core_->mutex);
        if (!core_->receiver_alive)
            return false;
        core_->queue.push_back(std::move(message));
        core_->cv.notify_all();
        return true;
    }

private:
    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
public:
    enum class Status { Message,
        Timeout,
        Closed };
    struct Received {
        Status status;
        std::optional<T> message;
    };

    explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core)
        : core_(std::move(core))
    {
    }
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver()
    {
        if (!core_)
            return;
        std::lock_guard lock(core_->mutex);
        core_->receiver_alive = false;
        core_->queue.clear();
    }

    // Waits for the next message until `deadline` on `clock`.
    Received receive_until(MusicClock& clock, MusicClock::time_point deadline)
    {
        std::unique_lock lock(core_->mutex);
        clock.wait_until(lock, core_->cv, deadline, [this] { return !core_->queue.empty() || core_->senders == 0; });
        return take(lock);
    }

    // Waits without a time limit: a message, or Closed.
    Received receive()
    {
        std::unique_lock lock(core_->mutex);
        core_->cv.wait(lock, [this] { return !core_->queue.empty() || core_->senders == 0; });
        return take(lock);
    }

private:
    Received take(std::unique_lock<std::mutex>&)
    {
        if (!core_->queue.empty()) {
            Received r { Status::Message, std::move(core_->queue.front()) };
            core_->queue.pop_front();
            return r;
        }
        return { core_->senders == 0 ? Status::Closed : Status::Timeout, std::nullopt };
    }
    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel()
{
    auto core = std::make_shared<detail::ChannelCore<T>>();
    return { Sender<T>(core), Receiver<T>(core) };
}

} // namespace kelvane
