#pragma once
// Test rig for the music player: a virtual clock the music thread waits on, an output whose sink
// the test drains by hand, audio fixtures made by the real encoders, and a log capture.
#include "kelvane/audio/music.hpp"
#include "kelvane/test/temp.hpp"
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace kelvane::test {

// Time moves only when the test says so. `settle` waits until the waiting thread has seen the
// current time and every queued message and is parked again, so each step is deterministic.
class VirtualClock : public MusicClock {
public:
    time_point now() const override;
    void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
        const std::function<bool()>& ready) override;

    void settle();
    // Settles, moves the time on by `by`, and settles again.
    void advance(std::chrono::milliseconds by);

private:
    struct Waiter {
        std::mutex* mutex = nullptr;
        std::condition_variable* cv = nullptr;
        const std::function<bool()>* ready = nullptr;
    };
    std::atomic<std::int64_t> now_ns_ { 0 };
    std::mutex mutex_;
    std::condition_variable changed_;
    Waiter waiter_;
    bool parked_ = false;
    std::int64_t parked_at_ = -1;
    std::uint64_t parks_ = 0;
};

// Stands in for the sound device: the sink plays only as far as the test pulls it.
struct FakeDevice {
    AudioFormat format { 48000, 2 };
    std::mutex mutex;
    std::condition_variable cv;
    std::shared_ptr<Sink> sink;
    int opens = 0;
    // While true, opening the output blocks (orders queue up meanwhile).
    bool hold_open = false;

    void release_open();
    std::shared_ptr<Sink> current_sink();
    // Pulls `frames` frames; answers the peak absolute sample.
    float play(std::size_t frames);
    // Pulls until the sink is empty (the queued track played to its end); answers frames pulled.
    std::size_t play_to_end();
};
OutputFactory fake_output(std::shared_ptr<FakeDevice> device);

// Short test tones made at test time by sox, lame, flac and oggenc (0.2 s, 44.1 kHz mono, a
// 440 Hz sine at half scale).
class AudioFixtures {
public:
    // Made by the first test that asks, removed after the program's last test.
    static const AudioFixtures& get();
    std::filesystem::path wav() const { return dir_ / "tone.wav"; }
    std::filesystem::path mp3() const { return dir_ / "tone.mp3"; }
    std::filesystem::path flac() const { return dir_ / "tone.flac"; }
    std::filesystem::path ogg() const { return dir_ / "tone.ogg"; }
    // Copies one fixture to `to` (any name).
    static void copy(const std::filesystem::path& from, const std::filesystem::path& to);

private:
    AudioFixtures();
    TempDir dir_ { "kelvane-audio-fixtures" };
};
inline constexpr std::size_t kToneFrames = 8820; // 0.2 s at 44.1 kHz

// Runs a program with a temporary HOME and XDG folders; fails the test when it does not exit 0.
void run_tool(const std::vector<std::string>& argv);

// The log lines written while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines() const;
    // Lines that end with `message` (the record's text after its prefix).
    std::vector<std::string> matching(std::string_view message) const;
    std::size_t count(std::string_view message) const { return matching(message).size(); }

private:
    TempDir dir_ { "kelvane-audio-log" };
};

// The ALSA tests run this program again with this first argument (see main.cpp).
inline constexpr const char* kAlsaChildFlag = "--alsa-child";
int alsa_child_main(const std::vector<std::string>& args);

} // namespace kelvane::test
