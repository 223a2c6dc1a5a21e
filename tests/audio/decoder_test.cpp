// Decoding by content with libsndfile, and the sink's conversion to the output's format.
#include "music_rig.hpp"
#include <cmath>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace kelvane::test {
namespace {

    // One decode case. Its name serves both as the test-name suffix, through the instantiation's
    // generator, and as its printed form, through PrintTo.
    struct DecodeCase {
        std::string name;
        // Member-function pointer into AudioFixtures, called on the shared instance so each case
        // picks which encoded tone to copy.
        fs::path (AudioFixtures::*fixture)() const;
        // The name the copy gets. Several cases use a misleading extension or none at all, so
        // open_track must choose the decoder from the file's content.
        std::string file_name;
        // MP3 frames and Ogg packets round the length a little.
        std::size_t min_frames;
    };

    // Makes gtest print only the case name for a failing parameter, rather than the struct's raw
    // bytes.
    void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

    class DecoderPlays : public ::testing::TestWithParam<DecodeCase> { };

    TEST_P(DecoderPlays, TheWholeToneAtItsLevel)
    {
        TempDir dir;
        const auto& c = GetParam();
        const fs::path file = dir / c.file_name;
        // Each case copies into its own TempDir, so the shared fixture files are never opened by
        // the decoder under test.
        AudioFixtures::copy((AudioFixtures::get().*c.fixture)(), file);

        auto source = open_track(file);
        ASSERT_TRUE(source) << source.error().message;
        // Every fixture is 44.1 kHz mono, so the reported format must match whatever the container
        // is.
        EXPECT_EQ((*source)->format(), (AudioFormat { 44100, 1 }));
        EXPECT_EQ((*source)->label(), file.string());
        std::vector<float> buffer(1000);
        std::size_t total = 0;
        float peak = 0;
        // Reads blocks of 1000 until read returns 0. In mono a frame is one float, so n counts
        // both frames and samples.
        while (std::size_t n = (*source)->read(buffer.data(), buffer.size())) {
            total += n;
            for (std::size_t i = 0; i < n; ++i)
                peak = std::max(peak, std::fabs(buffer[i]));
        }
        EXPECT_GE(total, c.min_frames);
        // Decoders may add up to 2000 frames beyond the 8820 written, so at most 10820.
        EXPECT_LE(total, kToneFrames + 2000);
        EXPECT_EQ((*source)->position(), total);
        // The tone is at half scale, so the peak must land within 0.06 of 0.5.
        EXPECT_NEAR(peak, 0.5f, 0.06f);
        EXPECT_EQ((*source)->read(buffer.data(), buffer.size()), 0u) << "an ended source must stay ended";
    }

    // The lossy cases accept 1200 frames short, 8820 − 1200 = 7620. Because the generator uses the
    // case name, names must stay unique and made only of letters, digits and underscores.
    INSTANTIATE_TEST_SUITE_P(Decoder, DecoderPlays,
        ::testing::Values(DecodeCase { "Wav", &AudioFixtures::wav, "tone.wav", kToneFrames },
            DecodeCase { "Mp3", &AudioFixtures::mp3, "tone.mp3", kToneFrames - 1200 },
            DecodeCase { "Flac", &AudioFixtures::flac, "tone.flac", kToneFrames },
            DecodeCase { "OggVorbis", &AudioFixtures::ogg, "tone.ogg", kToneFrames - 1200 },
            DecodeCase { "OggVorbisNamedOga", &AudioFixtures::ogg, "tone.oga", kToneFrames - 1200 },
            DecodeCase { "FlacNamedMp3", &AudioFixtures::flac, "really-flac.mp3", kToneFrames },
            DecodeCase { "Mp3NamedWav", &AudioFixtures::mp3, "really-mp3.wav", kToneFrames - 1200 },
            DecodeCase { "WavWithoutExtension", &AudioFixtures::wav, "tone", kToneFrames }),
        [](const ::testing::TestParamInfo<DecodeCase>& info) { return info.param.name; });

    TEST(DecoderErrors, OpenAndDecodeFailuresAreToldApart)
    {
        TempDir dir;
        // A text file with an audio extension and an empty file both open but fail to decode,
        // while a missing path fails at open; kind is what separates them.
        write_text(dir / "notes.mp3", "not audio at all\n");
        write_text(dir / "empty.flac", "");
        struct Case {
            fs::path path;
            TrackError::Kind kind;
            std::string message;
        } cases[] = {
            { dir / "notes.mp3", TrackError::Kind::Decode, "Format not recognised." },
            { dir / "empty.flac", TrackError::Kind::Decode, "" },
            { dir / "missing.ogg", TrackError::Kind::Open, "No such file or directory (os error 2)" },
        };
        for (const auto& c : cases) {
            auto source = open_track(c.path);
            ASSERT_FALSE(source) << c.path;
            EXPECT_EQ(source.error().kind, c.kind) << c.path;
            EXPECT_FALSE(source.error().message.empty()) << c.path;
            // An empty expected message skips the exact match, though the check above still
            // requires some text.
            if (!c.message.empty()) {
                EXPECT_EQ(source.error().message, c.message) << c.path;
            }
        }
    }

    // The sink brings 44.1 kHz mono to the output's 48 kHz stereo: the length scales with the
    // rate, both channels carry the tone, and queued sources follow each other.
    TEST(AlsaSinkQueue, ConvertsRateAndChannelsAndPlaysSourcesInOrder)
    {
        // The sink is built for 48 kHz stereo while the WAV is 44.1 kHz mono, so it must resample
        // and duplicate the channel.
        Sink sink(AudioFormat { 48000, 2 });
        for (int i = 0; i < 2; ++i) {
            auto source = open_track(AudioFixtures::get().wav());
            ASSERT_TRUE(source);
            sink.append(std::move(*source));
        }
        // Both sources are queued before any pull, so the snapshot lists two.
        EXPECT_EQ(sink.snapshot().queued.size(), 2u);
        // Holds 512 interleaved stereo frames, left at even indices and right at odd ones; pull's
        // count is in frames, not floats.
        std::vector<float> buffer(2 * 512);
        std::size_t frames = 0;
        float left_peak = 0, right_peak = 0, largest_gap = 0;
        // Drains the whole queue, so pull must cross from the first source into the second.
        while (!sink.empty()) {
            std::size_t n = sink.pull(buffer.data(), 512);
            frames += n;
            for (std::size_t f = 0; f < n; ++f) {
                left_peak = std::max(left_peak, std::fabs(buffer[2 * f]));
                right_peak = std::max(right_peak, std::fabs(buffer[2 * f + 1]));
                largest_gap = std::max(largest_gap, std::fabs(buffer[2 * f] - buffer[2 * f + 1]));
            }
        }
        // Two tones of 8820 frames at 44.1 kHz become 2 × 8820 × 48000 / 44100 = 19200 frames at
        // 48 kHz, allowed 200 frames either way.
        const double expected = 2.0 * kToneFrames * 48000 / 44100;
        EXPECT_NEAR(static_cast<double>(frames), expected, 200.0);
        EXPECT_NEAR(left_peak, 0.5f, 0.06f);
        // An exact zero requires bit-identical samples on both channels.
        EXPECT_EQ(largest_gap, 0.0f) << "mono must reach both channels alike";
    }

    TEST(AlsaSinkQueue, PauseStopAndVolume)
    {
        // The output format equals the fixture's, so no conversion happens and peaks compare
        // directly with the 0.5 source level.
        Sink sink(AudioFormat { 44100, 1 });
        EXPECT_TRUE(sink.empty());
        EXPECT_FALSE(sink.paused());
        EXPECT_EQ(sink.volume(), 1.0f);
        auto source = open_track(AudioFixtures::get().wav());
        ASSERT_TRUE(source);
        sink.append(std::move(*source));
        std::vector<float> buffer(1000);
        // Returns the frames pulled and the peak over the whole buffer, not just the first n
        // frames, so the paused and stopped checks also require pull to leave the buffer silent.
        auto peak = [&] {
            std::size_t n = sink.pull(buffer.data(), buffer.size());
            float p = 0;
            for (float v : buffer)
                p = std::max(p, std::fabs(v));
            return std::pair { n, p };
        };
        EXPECT_NEAR(peak().second, 0.5f, 0.01f);
        sink.set_volume(0.5f);
        // Volume 0.5 scales the 0.5 peak down to 0.25.
        EXPECT_NEAR(peak().second, 0.25f, 0.01f);
        sink.pause();
        // The position is taken after pausing, so the pull below can be shown not to move it.
        const auto at = sink.snapshot().position;
        EXPECT_EQ(peak(), (std::pair<std::size_t, float> { 0, 0.0f }));
        EXPECT_EQ(sink.snapshot().position, at);
        EXPECT_FALSE(sink.empty());
        sink.play();
        // 2000 frames have been pulled so far, which leaves 8820 − 2000 = 6820, more than one full
        // block.
        EXPECT_EQ(peak().first, 1000u);
        sink.stop();
        // stop empties the queue, so the next pull yields nothing.
        EXPECT_TRUE(sink.empty());
        EXPECT_EQ(peak(), (std::pair<std::size_t, float> { 0, 0.0f }));
    }

} // namespace
} // namespace kelvane::test
