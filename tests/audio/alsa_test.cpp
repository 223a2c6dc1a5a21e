// The real ALSA path, each case in a child process whose HOME holds its own .asoundrc: one whose
// default PCM writes to a file over the null device, one whose default PCM cannot be opened.
#include "kelvane/core/log.hpp"
#include "kelvane/core/process.hpp"
#include "music_rig.hpp"
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace fs = std::filesystem;

namespace kelvane::test {
namespace {

    // A constant level, so every sample the device gets can be checked.
    class LevelSource final : public Source {
    public:
        // left_ counts the frames still to give; once it reaches zero every later read returns 0,
        // which tells the sink the source has ended.
        LevelSource(AudioFormat format, std::size_t frames, float level)
            : format_(format)
            , left_(frames)
            , level_(level)
        {
        }
        AudioFormat format() const override { return format_; }
        // Fills n frames times the channel count with the same level and returns n. With 4800
        // frames left and reads of 1024 it returns 1024 four times, then 704, then 0.
        std::size_t read(float* out, std::size_t frames) override
        {
            std::size_t n = std::min(frames, left_);
            std::fill(out, out + n * format_.channels, level_);
            left_ -= n;
            position_ += n;
            return n;
        }
        // Counts frames handed out so far; it keeps the total after left_ reaches zero.
        std::uint64_t position() const override { return position_; }
        const std::string& label() const override { return label_; }

    private:
        AudioFormat format_;
        std::size_t left_;
        float level_;
        std::uint64_t position_ = 0;
        std::string label_ = "level";
    };

    // Runs this test program again in child mode with HOME and XDG_CONFIG_HOME in `home`, so
    // ALSA reads that .asoundrc in a process of its own; answers the child's exit code.
    int in_child(const fs::path& home, std::vector<std::string> args)
    {
        ProcessSpec spec;
        // /proc/self/exe resolves to the running test binary, so the child is this same program
        // started with the child flag in front of the case's arguments.
        spec.program = fs::read_symlink("/proc/self/exe").string();
        spec.args = { kAlsaChildFlag };
        spec.args.insert(spec.args.end(), args.begin(), args.end());
        // ALSA_CONFIG_PATH overrides where ALSA finds its configuration, so an inherited value
        // could bypass the .asoundrc written into `home`.
        spec.unset_env = { "ALSA_CONFIG_PATH" };
        spec.set_env = {
            { "HOME", home.string() },
            { "XDG_CONFIG_HOME", (home / ".config").string() },
            { "XDG_DATA_HOME", (home / ".local/share").string() },
            { "XDG_CACHE_HOME", (home / ".cache").string() },
            { "XDG_STATE_HOME", (home / ".local/state").string() },
        };
        // The child's stderr goes to the test output, so its ALSA and log errors show up next to
        // the failing assertion.
        spec.err = ProcessSpec::Output::Inherit;
        auto child = spawn_process(spec);
        // A spawn failure gives -1, which no child step returns, so the caller's ASSERT_EQ(code,
        // 0) reports it.
        if (!child)
            return -1;
        return wait_child(child->pid);
    }

    // The source yields exactly this many frames, and the file test expects exactly kFrames times
    // channels samples at the level.
    constexpr std::size_t kFrames = 4800;

    struct LevelCase {
        std::string name;
        float volume;
    };

    // gtest prints a parameter through PrintTo, so failures show the case name instead of raw
    // bytes.
    void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

    class AlsaSinkToFile : public ::testing::TestWithParam<LevelCase> { };

    TEST_P(AlsaSinkToFile, SamplesArriveScaledByTheVolume)
    {
        TempDir home("kelvane-alsa-home");
        const fs::path raw = home / "out.raw";
        const fs::path info_file = home / "format.txt";
        // The file plugin copies every written sample as raw bytes into out.raw and passes them on
        // to the null PCM, so no hardware is touched.
        write_text(home / ".asoundrc",
            fmt::format("pcm.!default {{\n  type file\n  slave.pcm \"null\"\n  file \"{}\"\n  format \"raw\"\n}}\n", raw.string()));
        const float volume = GetParam().volume;

        int code = in_child(home.path(), { "level", fmt::format("{}", volume), raw.string(), info_file.string() });
        // A non-zero code names the child step that failed: 10 open, 11 stream info, 12 sink, 13
        // not drained, 2 bad arguments, -1 no spawn.
        ASSERT_EQ(code, 0) << "child failed at step " << code;

        unsigned rate = 0, channels = 0, bytes = 0;
        bool floating = true;
        // The values are read in the order level_child writes them. bytes starts at 0 and floating
        // at true, so a missing or short file fails the asserts below.
        std::ifstream(info_file) >> rate >> channels >> bytes >> floating;
        ASSERT_EQ(bytes, 2u) << "the file device takes 16-bit samples, the first we ask for";
        ASSERT_FALSE(floating);
        ASSERT_GE(channels, 1u);
        const std::string data = read_text(raw);
        // Each sample is two bytes; an odd trailing byte is dropped by the integer division.
        const std::size_t samples = data.size() / 2;
        // At least, not exactly, because the device may add trailing silence after the source
        // ends.
        ASSERT_GE(samples, kFrames * channels) << "samples went missing";
        // The source level 0.5 times the volume, at 16-bit full scale. Full volume gives
        // lrint(16383.5), which is 16384 under the default round-to-even mode; half gives
        // lrint(8191.75) = 8192; muted gives 0.
        const auto expected = static_cast<std::int16_t>(std::lrint(0.5f * volume * 32767.0f));
        std::size_t level = 0, silent = 0, other = 0;
        for (std::size_t i = 0; i < samples; ++i) {
            std::int16_t s;
            std::memcpy(&s, data.data() + 2 * i, 2);
            // When expected is 0 a zero sample could be level or padding, so only the first
            // kFrames*channels zeros count as level and any later zeros count as silence. This
            // keeps the level count exact in the muted case.
            if (s == expected && (expected != 0 || i < kFrames * channels))
                ++level;
            else if (s == 0)
                ++silent;
            else
                ++other;
        }
        // Every sample the source produced arrived at the scaled level, and all the rest is
        // silence.
        EXPECT_EQ(level, kFrames * channels);
        EXPECT_EQ(other, 0u);
    }

    INSTANTIATE_TEST_SUITE_P(AlsaSink, AlsaSinkToFile,
        ::testing::Values(LevelCase { "FullVolume", 1.0f }, LevelCase { "HalfVolume", 0.5f }, LevelCase { "MutedIsSilence", 0.0f }),
        [](const ::testing::TestParamInfo<LevelCase>& info) { return info.param.name; });

    // /proc/asound/cards gives each card a line with its id in brackets. A missing file or no
    // bracketed line means there is no card.
    bool machine_has_sound_card()
    {
        std::ifstream cards("/proc/asound/cards");
        std::string line;
        while (std::getline(cards, line))
            if (line.find('[') != std::string::npos)
                return true;
        return false;
    }

    TEST(AlsaSinkNoDevice, MusicThreadLogsOnceAndKeepsDiscarding)
    {
        // With a real card present the device hints would find an output, so the no-device branch
        // would never run.
        if (machine_has_sound_card())
            GTEST_SKIP() << "a sound card answers the device hints here; the no-device path needs a machine without one";
        TempDir home("kelvane-alsa-home");
        // An hw PCM on card 77 cannot be opened on a machine without that card, so opening the
        // default PCM fails.
        write_text(home / ".asoundrc", "pcm.!default {\n  type hw\n  card 77\n}\n");
        const fs::path log_file = home / "music.log";
        const fs::path result = home / "result.txt";

        int code = in_child(home.path(), { "no-device", log_file.string(), result.string() });
        ASSERT_EQ(code, 0);
        // These start values are the opposite of what is expected, so a missing result file fails
        // the checks.
        std::size_t current = 9;
        bool playing = false;
        std::ifstream(result) >> current >> playing;
        // The index stays 0 even after PlayTrack{1}, and the flag stays true even after Pause:
        // with no device, orders are discarded and not applied.
        EXPECT_EQ(current, 0u);
        EXPECT_TRUE(playing);
        const std::string text = read_text(log_file);
        std::size_t count = 0;
        // Counts every occurrence, so a warning repeated for each of the three commands would give
        // 3.
        for (std::size_t at = text.find("no audio output device; music disabled"); at != std::string::npos;
             at = text.find("no audio output device; music disabled", at + 1))
            ++count;
        EXPECT_EQ(count, 1u) << text;
        // Checks the exact target and level prefix, not only the message text.
        EXPECT_NE(text.find("[kelvane_launcher_lib::audio][WARN] no audio output device; music disabled"), std::string::npos) << text;
    }

} // namespace

namespace {
    int level_child(float volume, const fs::path& raw, const fs::path& info_file)
    {
        (void)raw; // the .asoundrc names it
        auto output = open_alsa_output();
        if (!output)
            return 10;
        // The negotiated format is written out before the sink is attached, so the parent can
        // decode out.raw even if a later step fails.
        auto info = alsa_stream_info(**output);
        if (!info)
            return 11;
        std::ofstream(info_file) << info->format.rate << ' ' << info->format.channels << ' ' << info->bytes_per_sample << ' '
                                 << info->floating << '\n';
        // The source is built with info->format, so its channel count matches what the device
        // takes.
        auto sink = (*output)->attach_sink();
        if (!sink)
            return 12;
        (*sink)->set_volume(volume);
        (*sink)->append(std::make_unique<LevelSource>(info->format, kFrames, 0.5f));
        // The null device takes data as fast as it comes; this only waits for the writer.
        for (int i = 0; i < 20000 && !(*sink)->empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // After 20000 one-millisecond waits the source still has data, so the writer is treated as
        // stuck.
        if (!(*sink)->empty())
            return 13;
        // Resetting before returning means the file plugin has written everything before the
        // parent reads out.raw.
        output->reset(); // drains and closes the stream
        return 0;
    }

    int no_device_child(const fs::path& log_file, const fs::path& result)
    {
        // Logging goes only to log_file, which the parent searches for the warning.
        log::set_stdout(false);
        log::open_log_file(log_file);
        // rx moves into the thread and tx stays here; the thread reads orders until the channel
        // closes.
        auto [tx, rx] = make_channel<MusicCommand>();
        auto current = std::make_shared<std::atomic<std::size_t>>(0);
        auto playing = std::make_shared<std::atomic<bool>>(true);
        // A default-constructed MusicBackend, with two track paths that do not have to exist,
        // because the output cannot open anyway.
        std::thread thread(run_music_thread,
            MusicThreadArgs { std::move(rx), { log_file.parent_path() / "a.wav", log_file.parent_path() / "b.wav" }, current,
                playing, MusicBackend {} });
        // Three orders are sent so the test can show that the warning is logged once, not once per
        // order.
        tx.send(music::SetVolume { 0.2f });
        tx.send(music::PlayTrack { 1 });
        tx.send(music::Pause {});
        {
            // Moving tx into a scoped local destroys the only sender at the closing brace. This
            // closes the channel, lets run_music_thread return, and keeps join from waiting
            // forever.
            auto gone = std::move(tx);
        }
        thread.join();
        // current and playing are written after join, so they hold the thread's final values.
        std::ofstream(result) << current->load() << ' ' << playing->load() << '\n';
        log::close_log_file();
        return 0;
    }
}

// Answers 2 for any argument list that matches neither child shape.
int alsa_child_main(const std::vector<std::string>& args)
{
    // args[1] is the volume as the parent formatted it with "{}". For example 1.0f is written as
    // "1" and std::stof reads it back as 1.0f.
    if (args.size() == 4 && args[0] == "level")
        return level_child(std::stof(args[1]), args[2], args[3]);
    if (args.size() == 3 && args[0] == "no-device")
        return no_device_child(args[1], args[2]);
    return 2;
}

} // namespace kelvane::test
