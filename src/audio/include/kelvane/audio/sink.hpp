#pragma once
// The sink: a queue of sources played one after the other into an output. Control calls come
// from the music thread, `pull` and `wait_audible` from the output's writer thread.
#include "kelvane/audio/source.hpp"
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kelvane {

class Sink {
public:
    // A new sink is empty, playing (not paused) and at volume 1.0.
    explicit Sink(AudioFormat format);

    AudioFormat format() const { return format_; }

    // Queues `source` behind what is queued, converted to the sink's format.
    void append(std::unique_ptr<Source> source);
    void play();
    // Keeps the queued sources; the output gets silence until `play`.
    void pause();
    // Drops every queued source; the sink is empty afterwards. Waits for a `pull` in progress.
    void stop();
    // Linear factor applied to every sample.
    void set_volume(float volume);

    bool empty() const;
    bool paused() const;
    float volume() const { return volume_.load(); }

    // Writer side: fills `frames` interleaved frames; what the queue cannot fill is silence.
    // Answers how many frames came from a source.
    std::size_t pull(float* out, std::size_t frames);
    // Writer side: blocks while the sink is paused or empty; before blocking it calls `on_idle`
    // (without the sink's lock) with whether the sink is paused. False once `close` was called.
    bool wait_audible(const std::function<void(bool paused)>& on_idle = {});
    // Wakes the writer for good.
    void close();

    struct Snapshot {
        std::vector<std::string> queued; // labels, front first
        std::uint64_t position = 0; // of the front source
        bool paused = false;
        float volume = 1.0f;
    };
    Snapshot snapshot() const;

private:
    const AudioFormat format_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::unique_ptr<Source>> queue_;
    bool paused_ = false;
    bool closed_ = false;
    std::atomic<float> volume_ { 1.0f };
};

} // namespace kelvane
