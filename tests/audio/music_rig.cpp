/*
 * Implements the rig declared in music_rig.hpp: a clock whose time moves only when advance is
 * called, a fake output whose sink the music thread fills and the test drains, encoded tone
 * fixtures made with external tools, and a reader over a temporary log file. The clock and the
 * waiting thread share a Waiter record under the clock's own mutex. wait_until fills that record
 * and parks; settle waits for a park at the current time; advance changes the time only while
 * holding the waiter's lock, so the wakeup cannot slip in between the thread's check and its wait.
 * fake_output gives the thread a factory that can block until release_open, and attach_sink stores
 * each new Sink in FakeDevice, where play and play_to_end pull from it.
 */
#include "music_rig.hpp"
#include "kelvane/core/log.hpp"
#include "kelvane/core/process.hpp"
#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <memory>

namespace kelvane::test {

// ---- VirtualClock ----

MusicClock::time_point VirtualClock::now() const
{
    // The stored count is in nanoseconds; duration_cast turns it into the clock's own duration and
    // truncates if that duration is coarser.
    return time_point(std::chrono::duration_cast<time_point::duration>(std::chrono::nanoseconds(now_ns_.load())));
}

void VirtualClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
    const std::function<bool()>& ready)
{
    {
        std::lock_guard guard(mutex_);
        // Records the waiting thread's lock, condition and predicate, so settle and advance on the
        // test thread can take the same lock and check the same condition.
        waiter_ = { lock.mutex(), &cv, &ready };
    }
    // The caller's lock is held from here until cv.wait releases it, so anyone who takes that lock
    // and sees parked_ set knows the thread is truly blocked inside wait.
    while (!ready() && now() < deadline) {
        {
            std::lock_guard guard(mutex_);
            parked_ = true;
            parked_at_ = now_ns_.load();
            // parks_ counts every change of state, so settle can tell whether anything happened
            // since it last looked.
            ++parks_;
        }
        changed_.notify_all();
        cv.wait(lock);
        std::lock_guard guard(mutex_);
        parked_ = false;
    }
    {
        std::lock_guard guard(mutex_);
        waiter_ = {};
        // Bumping parks_ on the way out wakes settle, so it stops waiting on a waiter that has
        // left.
        ++parks_;
    }
    changed_.notify_all();
}

void VirtualClock::settle()
{
    std::unique_lock guard(mutex_);
    for (;;) {
        const std::uint64_t seen = parks_;
        // Only a park stamped with the present time counts; a park from before the last advance
        // means the thread has not yet woken to see the new time.
        if (waiter_.mutex && parked_ && parked_at_ == now_ns_.load()) {
            const Waiter w = waiter_;
            guard.unlock();
            bool settled = false;
            {
                // The waiter's own lock first, in the order the waiter takes them.
                std::lock_guard waiter_lock(*w.mutex);
                guard.lock();
                // Rechecked while holding both locks. If parks_ is unchanged and the predicate is
                // still false, the thread is blocked with nothing to do, and the step is settled.
                // A true predicate means a queued message has not been handled yet.
                settled = parks_ == seen && parked_ && !(*w.ready)();
                if (!settled)
                    guard.unlock();
            }
            if (settled)
                return;
            guard.lock();
        }
        // Otherwise sleeps until wait_until records a new park or leaves.
        changed_.wait(guard, [&] { return parks_ != seen; });
    }
}

void VirtualClock::advance(std::chrono::milliseconds by)
{
    settle();
    // The first settle leaves the thread parked, so the copied Waiter names the lock it waits
    // under.
    Waiter w;
    {
        std::lock_guard guard(mutex_);
        w = waiter_;
    }
    {
        std::lock_guard waiter_lock(*w.mutex);
        // Time changes only under the waiter's lock, so the thread cannot read now() between its
        // check and its wait and then miss this notify.
        now_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(by).count();
        w.cv->notify_all();
    }
    // The second settle returns once the thread has acted on the new time and parked again.
    settle();
}

// ---- FakeDevice ----

namespace {
    // No device drives this output; the test pulls samples itself through FakeDevice.
    class FakeOutput final : public AudioOutput {
    public:
        explicit FakeOutput(std::shared_ptr<FakeDevice> device)
            : device_(std::move(device))
        {
        }
        Result<std::shared_ptr<Sink>> attach_sink() override
        {
            // Each attach makes a new Sink in the device's format and replaces the previous one
            // under the lock, so current_sink returns the latest.
            auto sink = std::make_shared<Sink>(device_->format);
            std::lock_guard lock(device_->mutex);
            device_->sink = sink;
            return sink;
        }

    private:
        std::shared_ptr<FakeDevice> device_;
    };
}

OutputFactory fake_output(std::shared_ptr<FakeDevice> device)
{
    // The lambda holds the device alive. It counts each open attempt before it blocks, so a test
    // can see an open that is still being held.
    return [device]() -> Result<std::unique_ptr<AudioOutput>> {
        std::unique_lock lock(device->mutex);
        ++device->opens;
        // Blocks the opening thread while hold_open is set; release_open clears the flag and
        // notifies.
        device->cv.wait(lock, [&] { return !device->hold_open; });
        return std::make_unique<FakeOutput>(device);
    };
}

void FakeDevice::release_open()
{
    {
        std::lock_guard lock(mutex);
        hold_open = false;
    }
    cv.notify_all();
}

std::shared_ptr<Sink> FakeDevice::current_sink()
{
    std::lock_guard lock(mutex);
    return sink;
}

float FakeDevice::play(std::size_t frames)
{
    // Needs a sink already attached. The buffer holds frames times channels floats, e.g. 2000
    // stereo frames take 4000, and the peak is taken over the whole buffer.
    auto s = current_sink();
    std::vector<float> buffer(frames * format.channels);
    s->pull(buffer.data(), frames);
    float peak = 0;
    for (float v : buffer)
        peak = std::max(peak, std::fabs(v));
    return peak;
}

std::size_t FakeDevice::play_to_end()
{
    auto s = current_sink();
    std::vector<float> buffer(4096 * format.channels);
    std::size_t total = 0;
    // The guard stops after 10000 pulls of 4096 frames, so a sink that never empties cannot hang
    // the test.
    for (int guard = 0; guard < 10000 && !s->empty(); ++guard)
        total += s->pull(buffer.data(), 4096);
    return total;
}

// ---- fixtures ----

void run_tool(const std::vector<std::string>& argv)
{
    // Points HOME and the four XDG folders at this temporary directory instead of the user's own.
    TempDir home("kelvane-tool-home");
    ProcessSpec spec;
    spec.program = argv.at(0);
    spec.args.assign(argv.begin() + 1, argv.end());
    spec.set_env = {
        { "HOME", home.path().string() },
        { "XDG_DATA_HOME", (home / "data").string() },
        { "XDG_CONFIG_HOME", (home / "config").string() },
        { "XDG_CACHE_HOME", (home / "cache").string() },
        { "XDG_STATE_HOME", (home / "state").string() },
    };
    spec.err = ProcessSpec::Output::Inherit;
    auto child = spawn_process(spec);
    // These ASSERTs return from this void function on failure and mark the calling test as failed.
    ASSERT_TRUE(child) << argv[0] << ": " << child.error().message;
    ASSERT_EQ(wait_child(child->pid), 0) << "failed: " << argv[0];
}

AudioFixtures::AudioFixtures()
{
    const auto wav = this->wav().string();
    // sox synthesises 0.2 s of a 440 Hz sine at 44.1 kHz, 16-bit mono, volume 0.5, which is where
    // kToneFrames = 8820 and the 0.5 peaks come from. The other three encoders read this WAV, so
    // it must be made first.
    run_tool({ "sox", "-n", "-r", "44100", "-c", "1", "-b", "16", wav, "synth", "0.2", "sine", "440", "vol", "0.5" });
    run_tool({ "lame", "--quiet", wav, mp3().string() });
    run_tool({ "flac", "--silent", "-f", wav, "-o", flac().string() });
    run_tool({ "oggenc", "--quiet", wav, "-o", ogg().string() });
}

const AudioFixtures& AudioFixtures::get()
{
    // Held through a unique_ptr rather than a plain static object, so it can be reset after the
    // last test and its folder removed.
    static std::unique_ptr<AudioFixtures> fixtures;
    if (!fixtures) {
        fixtures.reset(new AudioFixtures());
        release_after_last_test([] { fixtures.reset(); });
    }
    return *fixtures;
}

void AudioFixtures::copy(const std::filesystem::path& from, const std::filesystem::path& to)
{
    // overwrite_existing lets a test copy onto a name that already exists.
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

// ---- LogCapture ----

LogCapture::LogCapture() { log::open_log_file(dir_ / "music.log"); }
LogCapture::~LogCapture() { log::close_log_file(); }

std::vector<std::string> LogCapture::lines() const
{
    std::vector<std::string> out;
    std::string text = read_text(dir_ / "music.log");
    std::size_t start = 0;
    // Splits on newlines. A final newline adds no empty line, because the loop ends once start
    // reaches the size; e.g. "a\nb\n" gives two lines.
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::vector<std::string> LogCapture::matching(std::string_view message) const
{
    std::vector<std::string> out;
    for (auto& line : lines())
        if (line.size() >= message.size() && line.compare(line.size() - message.size(), message.size(), message) == 0)
            out.push_back(line);
    return out;
}

} // namespace kelvane::test
