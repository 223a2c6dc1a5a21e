/*
 * Queues decoded sources, all converted to one format, behind one mutex. append() and the control
 * calls change the queue from the music thread, while pull() drains it into an output buffer.
 * Volume is an atomic, read outside the lock. wait_audible() blocks a consumer until audio is
 * queued and unpaused, or until close(). append, play and close notify the condition variable;
 * pause and stop do not, because neither can make a waiter ready.
 */
#include "kelvane/audio/sink.hpp"
#include <algorithm>

namespace kelvane {

Sink::Sink(AudioFormat format)
    : format_(format)
{
}

void Sink::append(std::unique_ptr<Source> source)
{
    // Conversion runs before the lock is taken, so it does not hold up pull().
    auto converted = convert_source(std::move(source), format_);
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(converted));
    cv_.notify_all();
}

void Sink::play()
{
    std::lock_guard lock(mutex_);
    paused_ = false;
    cv_.notify_all();
}

void Sink::pause()
{
    std::lock_guard lock(mutex_);
    paused_ = true;
}

void Sink::stop()
{
    std::deque<std::unique_ptr<Source>> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(queue_);
    }
    // The decoders close their files outside the lock.
}

void Sink::set_volume(float volume) { volume_.store(volume); }

bool Sink::empty() const
{
    std::lock_guard lock(mutex_);
    return queue_.empty();
}

bool Sink::paused() const
{
    std::lock_guard lock(mutex_);
    return paused_;
}

std::size_t Sink::pull(float* out, std::size_t frames)
{
    const unsigned channels = format_.channels;
    std::size_t filled = 0;
    {
        std::lock_guard lock(mutex_);
        // A source that gives 0 frames is popped and the next one fills the rest. Asked for 512
        // frames, a front source giving 300 and then 0 is dropped, and the next source is asked
        // for 212.
        while (!paused_ && filled < frames && !queue_.empty()) {
            // The offset counts samples, not frames: filled frames times channels.
            std::size_t got = queue_.front()->read(out + filled * channels, frames - filled);
            if (got == 0)
                queue_.pop_front();
            filled += got;
        }
    }
    const float volume = volume_.load();
    // Scaling covers only the real frames, runs outside the lock, and is skipped at unit volume.
    if (volume != 1.0f)
        std::for_each(out, out + filled * channels, [volume](float& s) { s *= volume; });
    // Frames left unfilled become silence, so a paused or empty sink still fills the buffer. The
    // return value counts only the real frames.
    std::fill(out + filled * channels, out + frames * channels, 0.0f);
    return filled;
}

bool Sink::wait_audible(const std::function<void(bool paused)>& on_idle)
{
    std::unique_lock lock(mutex_);
    auto ready = [this] { return closed_ || (!paused_ && !queue_.empty()); };
    // on_idle runs once, without the lock held, before the wait. It is told whether the sink was
    // paused at that moment.
    if (!ready() && on_idle) {
        const bool paused = paused_;
        lock.unlock();
        on_idle(paused);
        lock.lock();
    }
    cv_.wait(lock, ready);
    // False means close() was called; true means audio is ready to pull.
    return !closed_;
}

void Sink::close()
{
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_all();
}

Sink::Snapshot Sink::snapshot() const
{
    std::lock_guard lock(mutex_);
    Snapshot s;
    for (const auto& source : queue_)
        s.queued.push_back(source->label());
    // Position is that of the front source only, and 0 when nothing is queued.
    s.position = queue_.empty() ? 0 : queue_.front()->position();
    s.paused = paused_;
    s.volume = volume_.load();
    return s;
}

} // namespace kelvane
