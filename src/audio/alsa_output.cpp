/*
 * Opens an ALSA playback device and feeds it from a Sink on a writer thread of its own.
 * open_alsa_output tries the "default" PCM first, then each device hint that can play, and gathers
 * every failure reason into one error. open_stream opens a device and configure settles its
 * format, channels, rate, buffer and period. AlsaOutput owns the PCM handle: attach_sink starts
 * write_loop, which pulls float frames, converts them to the device's sample format and writes
 * them one period at a time. On destruction the sink is closed and the writer joined before the
 * PCM is dropped and closed.
 */
#include "kelvane/audio/music.hpp"
#include "kelvane/audio/output.hpp"
#include "kelvane/core/log.hpp"
#include <algorithm>
#include <alsa/asoundlib.h>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <vector>

namespace kelvane {

namespace {

    // ALSA prints a complaint to stderr for every device probe that fails (a dozen on a machine
    // without a card); the failures reach our log through the error codes instead.
    void quiet_alsa_errors(const char*, int, const char*, int, const char*, ...) { }

    // A configured device. configure overwrites these defaults, and period is counted in frames.
    // Once a Stream is handed to AlsaOutput, that object closes pcm.
    struct Stream {
        snd_pcm_t* pcm = nullptr;
        AlsaStreamInfo info;
        snd_pcm_format_t sample = SND_PCM_FORMAT_S16;
        snd_pcm_uframes_t period = 1024;
    };

    // The set calls narrow hw step by step. Nothing reaches the device until snd_pcm_hw_params
    // applies the choice, and only after that are the actual values read back.
    Result<void> configure(Stream& s)
    {
        snd_pcm_hw_params_t* hw = nullptr;
        snd_pcm_hw_params_alloca(&hw);
        int rc = snd_pcm_hw_params_any(s.pcm, hw);
        if (rc < 0)
            return fail("no configuration: {}", snd_strerror(rc));
        if ((rc = snd_pcm_hw_params_set_access(s.pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
            return fail("no interleaved access: {}", snd_strerror(rc));

        struct Candidate {
            snd_pcm_format_t format;
            unsigned bytes;
            bool floating;
        };
        // Tried in this order, and the first format the device accepts wins. It fixes
        // bytes_per_sample, which convert_samples and the writer's frame size both depend on.
        constexpr Candidate candidates[] = {
            { SND_PCM_FORMAT_S16, 2, false },
            { SND_PCM_FORMAT_S32, 4, false },
            { SND_PCM_FORMAT_FLOAT, 4, true },
        };
        bool found = false;
        for (const auto& c : candidates) {
            if (snd_pcm_hw_params_test_format(s.pcm, hw, c.format) == 0
                && snd_pcm_hw_params_set_format(s.pcm, hw, c.format) == 0) {
                s.sample = c.format;
                s.info.bytes_per_sample = c.bytes;
                s.info.floating = c.floating;
                found = true;
                break;
            }
        }
        if (!found)
            return fail("no usable sample format");

        // The _near calls may change the value they are given. Afterwards channels and rate hold
        // what the device accepted, e.g. a card that runs at 44100 leaves rate at 44100, and these
        // values become info.format.
        unsigned channels = 2;
        if ((rc = snd_pcm_hw_params_set_channels_near(s.pcm, hw, &channels)) < 0)
            return fail("no channel count: {}", snd_strerror(rc));
        unsigned rate = 48000;
        if ((rc = snd_pcm_hw_params_set_rate_near(s.pcm, hw, &rate, nullptr)) < 0)
            return fail("no sample rate: {}", snd_strerror(rc));
        // About 100 ms of buffer: pause and stop take effect within that.
        unsigned buffer_us = 100000;
        // The buffer and period calls have no return check, so a device that refuses these times
        // is still configured from whatever space remains.
        snd_pcm_hw_params_set_buffer_time_near(s.pcm, hw, &buffer_us, nullptr);
        // 25 ms periods, about four to the 100 ms buffer.
        unsigned period_us = 25000;
        snd_pcm_hw_params_set_period_time_near(s.pcm, hw, &period_us, nullptr);
        if ((rc = snd_pcm_hw_params(s.pcm, hw)) < 0)
            return fail("could not apply the configuration: {}", snd_strerror(rc));

        snd_pcm_uframes_t period = 0;
        snd_pcm_hw_params_get_period_size(hw, &period, nullptr);
        // The period actually applied, in frames. 1024 is used if it reads back as zero.
        s.period = period > 0 ? period : 1024;
        s.info.format = { rate, channels };
        // Prepares the stream so the first writei can start.
        if ((rc = snd_pcm_prepare(s.pcm)) < 0)
            return fail("could not start the stream: {}", snd_strerror(rc));
        return {};
    }

    Result<Stream> open_stream(const char* name)
    {
        Stream s;
        // Non-blocking open: a busy device must not hang the music thread.
        int rc = snd_pcm_open(&s.pcm, name, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
        if (rc < 0)
            return fail("could not open {}: {}", name, snd_strerror(rc));
        // Blocking again after the open, so snd_pcm_writei in write_loop waits for room in the
        // buffer and that wait paces the thread.
        snd_pcm_nonblock(s.pcm, 0);
        if (auto ok = configure(s); !ok) {
            // No AlsaOutput owns the handle yet, so it must be closed here.
            snd_pcm_close(s.pcm);
            return fail("could not set up {}: {}", name, ok.error().message);
        }
        return s;
    }

    // count is a number of samples (frames × channels), not frames. Integer formats clamp to [-1,
    // 1] before scaling, e.g. 1.5 becomes 32767 in S16. Floats are copied unchanged.
    void convert_samples(const float* in, std::size_t count, const Stream& s, std::vector<unsigned char>& out)
    {
        out.resize(count * s.info.bytes_per_sample);
        if (s.sample == SND_PCM_FORMAT_FLOAT) {
            std::memcpy(out.data(), in, count * sizeof(float));
        } else if (s.sample == SND_PCM_FORMAT_S32) {
            auto* o = reinterpret_cast<std::int32_t*>(out.data());
            for (std::size_t i = 0; i < count; ++i)
                o[i] = static_cast<std::int32_t>(std::lrint(std::clamp(static_cast<double>(in[i]), -1.0, 1.0) * 2147483647.0));
        } else {
            auto* o = reinterpret_cast<std::int16_t*>(out.data());
            for (std::size_t i = 0; i < count; ++i)
                o[i] = static_cast<std::int16_t>(std::lrint(std::clamp(in[i], -1.0f, 1.0f) * 32767.0f));
        }
    }

    class AlsaOutput final : public AudioOutput {
    public:
        // Takes over the stream's PCM handle; the destructor closes it.
        explicit AlsaOutput(Stream stream)
            : stream_(stream)
        {
        }
        // The writer is stopped and joined before the PCM goes away, so the thread never writes to
        // a closed handle. With no sink, no thread was started.
        ~AlsaOutput() override
        {
            if (sink_) {
                sink_->close();
                if (writer_.joinable())
                    writer_.join();
            }
            snd_pcm_drop(stream_.pcm);
            snd_pcm_close(stream_.pcm);
        }

        Result<std::shared_ptr<Sink>> attach_sink() override
        {
            // Only one sink is allowed per output.
            if (sink_)
                return fail("a sink is already attached");
            auto sink = std::make_shared<Sink>(stream_.info.format);
            try {
                // sink_ is set only after the thread has started. If creating the thread throws, a
                // later call can try again, and the destructor skips the join.
                writer_ = std::thread([this, sink] { write_loop(*sink); });
            } catch (const std::system_error& e) {
                return fail("could not start the output thread: {}", e.what());
            }
            sink_ = sink;
            return sink;
        }

        const AlsaStreamInfo& info() const { return stream_.info; }

    private:
        // The output's writer thread: pulls from the sink, one period at a time, and blocks in
        // ALSA, which paces it. Idle (paused or empty) it lets the device run dry and waits.
        void write_loop(Sink& sink)
        {
            pthread_setname_np(pthread_self(), "kelvane-alsa");
            const unsigned channels = stream_.info.format.channels;
            // Holds one period of interleaved samples, e.g. 1200 frames × 2 channels = 2400 floats
            // at 48000 Hz with 25 ms periods.
            std::vector<float> samples(stream_.period * channels);
            std::vector<unsigned char> bytes;
            bool running = true;
            // wait_audible calls this when playback goes idle. The running flag makes the drop or
            // drain happen once per idle spell.
            auto on_idle = [&](bool paused) {
                if (!running)
                    return;
                // A pause cuts the sound at once; the end of a track plays out its tail.
                if (paused)
                    snd_pcm_drop(stream_.pcm);
                else
                    snd_pcm_drain(stream_.pcm);
                running = false;
            };
            while (sink.wait_audible(on_idle)) {
                if (!running) {
                    // After a drop or a drain the PCM must be prepared again before the next
                    // write.
                    snd_pcm_prepare(stream_.pcm);
                    running = true;
                }
                sink.pull(samples.data(), stream_.period);
                convert_samples(samples.data(), samples.size(), stream_, bytes);
                // Bytes per frame, e.g. 2 channels × 2 bytes = 4. It moves the write pointer past
                // a partial write.
                const unsigned frame_bytes = channels * stream_.info.bytes_per_sample;
                snd_pcm_uframes_t left = stream_.period;
                const unsigned char* at = bytes.data();
                while (left > 0) {
                    // writei may take fewer frames than it was given; the loop goes on from where
                    // it stopped.
                    snd_pcm_sframes_t n = snd_pcm_writei(stream_.pcm, at, left);
                    if (n < 0) {
                        // Errors such as an underrun go to snd_pcm_recover (silently). If it
                        // recovers, the same frames are tried again; otherwise the writer thread
                        // ends.
                        int rc = snd_pcm_recover(stream_.pcm, static_cast<int>(n), 1);
                        if (rc < 0) {
                            log::warn(kMusicLogTarget, "audio output failed: {}", snd_strerror(rc));
                            return;
                        }
                        continue;
                    }
                    left -= static_cast<snd_pcm_uframes_t>(n);
                    at += static_cast<std::size_t>(n) * frame_bytes;
                }
            }
            // When the sink ends during playback, the audio still buffered in the device plays
            // out.
            if (running)
                snd_pcm_drain(stream_.pcm);
        }

        Stream stream_;
        // Set once a writer thread has started; the destructor uses it to know there is a thread
        // to join.
        std::shared_ptr<Sink> sink_;
        std::thread writer_;
    };

} // namespace

Result<std::unique_ptr<AudioOutput>> open_alsa_output()
{
    static std::once_flag quiet;
    // The error handler is installed once per process, even if several outputs are opened.
    std::call_once(quiet, [] { snd_lib_error_set_handler(quiet_alsa_errors); });

    auto stream = open_stream("default");
    if (stream)
        return std::make_unique<AlsaOutput>(*stream);
    // Failure reasons collect here, joined by "; ", and form the final error if no device opens.
    std::string reasons = stream.error().message;

    void** hints = nullptr;
    // Card -1 asks for the PCM hints of every card.
    int rc = snd_device_name_hint(-1, "pcm", &hints);
    if (rc < 0)
        return fail("{}; no device hints: {}", reasons, snd_strerror(rc));
    std::unique_ptr<AudioOutput> output;
    for (void** hint = hints; *hint && !output; ++hint) {
        char* name = snd_device_name_get_hint(*hint, "NAME");
        char* ioid = snd_device_name_get_hint(*hint, "IOID");
        // A hint with no IOID serves both directions, so it counts as able to play.
        const bool plays = !ioid || std::strcmp(ioid, "Output") == 0;
        // The "null" device is skipped because it discards all sound.
        if (name && plays && std::strcmp(name, "null") != 0) {
            if (auto s = open_stream(name))
                output = std::make_unique<AlsaOutput>(*s);
            else
                reasons += "; " + s.error().message;
        }
        // The hint strings are allocated copies that the caller frees; free on null does nothing.
        std::free(name);
        std::free(ioid);
    }
    snd_device_name_free_hint(hints);
    if (!output)
        return fail("{}", reasons);
    return output;
}

std::optional<AlsaStreamInfo> alsa_stream_info(const AudioOutput& output)
{
    // Answers nullopt for any AudioOutput that is not an ALSA output.
    if (auto* alsa = dynamic_cast<const AlsaOutput*>(&output))
        return alsa->info();
    return std::nullopt;
}

} // namespace kelvane
