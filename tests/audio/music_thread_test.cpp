// The music thread on a fake output and a virtual clock: what it plays, when it moves on, and
// what it does with files that will not play.
#include "music_rig.hpp"
#include <gtest/gtest.h>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace kelvane::test {
namespace {

    // Owns one music thread wired to a fake device and a virtual clock. Every send and every
    // advance ends in settle, so checks after a call see the thread parked with the order handled.
    class ThreadRig {
    public:
        ThreadRig(std::vector<fs::path> tracks, bool playing = true)
        {
            // The sender sits in an optional so the destructor can drop it before joining.
            auto [tx, rx] = make_channel<MusicCommand>();
            tx_.emplace(std::move(tx));
            playing_->store(playing);
            MusicBackend backend { fake_output(device_), clock_, {} };
            // The thread receives the channel, the tracks and shared atomics, and it writes the
            // current index and playing flag into them; the test reads the same atomics.
            thread_ = std::thread(run_music_thread, MusicThreadArgs { std::move(rx), std::move(tracks), current_, playing_, backend });
            // Waits for the thread to park at time zero before any order is sent.
            clock_->settle();
        }
        ~ThreadRig()
        {
            // Dropping the last sender ends the thread, as the no-device test shows, so join has
            // to come after it; in the other order join would not return.
            tx_.reset();
            thread_.join();
        }

        void send(MusicCommand order)
        {
            tx_->send(order);
            clock_->settle();
        }
        void advance(std::chrono::milliseconds by) { clock_->advance(by); }
        // Scripts rely on one tick being enough for the thread to notice an ended track.
        void tick(int n = 1)
        {
            for (int i = 0; i < n; ++i)
                clock_->advance(kMusicTick);
        }
        std::size_t current() const { return current_->load(); }
        bool playing() const { return playing_->load(); }
        // Reads the sink attached most recently, so the thread must already have opened the
        // output.
        Sink::Snapshot sink() const { return device_->current_sink()->snapshot(); }
        // The file name of the track at the front of the sink, "" when it is empty.
        std::string front() const
        {
            auto s = sink();
            // queued holds full paths; only the file name is returned, so checks do not depend on
            // the temp folder.
            return s.queued.empty() ? std::string() : fs::path(s.queued.front()).filename().string();
        }
        FakeDevice& device() { return *device_; }

    private:
        std::shared_ptr<VirtualClock> clock_ = std::make_shared<VirtualClock>();
        std::shared_ptr<FakeDevice> device_ = std::make_shared<FakeDevice>();
        std::shared_ptr<std::atomic<std::size_t>> current_ = std::make_shared<std::atomic<std::size_t>>(0);
        // The initial value is overwritten in the constructor by its playing argument.
        std::shared_ptr<std::atomic<bool>> playing_ = std::make_shared<std::atomic<bool>>(true);
        std::optional<Sender<MusicCommand>> tx_;
        std::thread thread_;
    };

    // A playlist folder: "name" copies the tone in the format its extension names, "bad.mp3"
    // is a text file.
    struct Playlist {
        TempDir dir { "kelvane-playlist" };
        std::vector<fs::path> tracks;
        explicit Playlist(std::vector<std::string> names)
        {
            const auto& fx = AudioFixtures::get();
            for (const auto& name : names) {
                fs::path path = dir / name;
                // Names starting with bad become text files whatever their extension. Other names
                // copy the fixture matching their extension, and any unknown extension gets the
                // WAV.
                if (name.starts_with("bad"))
                    write_text(path, "these are not the sounds you are looking for\n");
                else if (name.ends_with(".mp3"))
                    AudioFixtures::copy(fx.mp3(), path);
                else if (name.ends_with(".flac"))
                    AudioFixtures::copy(fx.flac(), path);
                else if (name.ends_with(".ogg") || name.ends_with(".oga"))
                    AudioFixtures::copy(fx.ogg(), path);
                else
                    AudioFixtures::copy(fx.wav(), path);
                // Kept in the same order as names, so a script can index a track by its position.
                tracks.push_back(path);
            }
        }
    };

    struct ThreadCase {
        std::string name;
        std::vector<std::string> tracks;
        // Runs the case's steps against the rig; the playlist and log are passed so scripts can
        // build expected log lines from real paths.
        std::function<void(ThreadRig&, Playlist&, LogCapture&)> script;
    };

    void PrintTo(const ThreadCase& c, std::ostream* os) { *os << c.name; }

    // Shared PlayTrack order for index 0, used by most scripts.
    const music::PlayTrack play0 { 0 };

    std::vector<ThreadCase> thread_cases()
    {
        return {
            { "EndOfTrackMovesOnWithinOneTickAndWraps", { "a.wav", "b.mp3", "c.flac" },
                [](ThreadRig& rig, Playlist&, LogCapture&) {
                    // Nothing plays until an order arrives; PlayTrack 0 queues a.wav.
                    rig.send(play0);
                    EXPECT_EQ(rig.front(), "a.wav");
                    // play_to_end drains the sink without moving the virtual clock, so the thread
                    // learns of the end only when time advances.
                    EXPECT_GT(rig.device().play_to_end(), 0u);
                    // 249 ms is one short of 250 ms, so current must stay 0; the next 1 ms crosses
                    // the line.
                    rig.advance(249ms);
                    EXPECT_EQ(rig.current(), 0u) << "moved on before 250 ms passed";
                    rig.advance(1ms);
                    EXPECT_EQ(rig.current(), 1u);
                    EXPECT_EQ(rig.front(), "b.mp3");
                    rig.device().play_to_end();
                    rig.tick();
                    EXPECT_EQ(rig.front(), "c.flac");
                    rig.device().play_to_end();
                    // After the last of three tracks the index wraps to 0, and playing stays true.
                    rig.tick();
                    EXPECT_EQ(rig.current(), 0u) << "did not wrap to the first track";
                    EXPECT_EQ(rig.front(), "a.wav");
                    EXPECT_TRUE(rig.playing());
                } },
            { "PauseKeepsThePositionAndHoldsThePlaylist", { "a.wav", "b.wav" },
                [](ThreadRig& rig, Playlist&, LogCapture&) {
                    rig.send(play0);
                    // 0.3 sits well under the 0.5 peak but still shows that sound is present.
                    EXPECT_GT(rig.device().play(2000), 0.3f);
                    rig.send(music::Pause {});
                    const auto paused_at = rig.sink().position;
                    EXPECT_FALSE(rig.playing());
                    EXPECT_EQ(rig.device().play(2000), 0.0f) << "a paused sink must give silence";
                    // Four ticks while paused must neither move the playlist nor change the sink's
                    // position.
                    rig.tick(4);
                    EXPECT_EQ(rig.current(), 0u) << "the playlist moved during a pause";
                    EXPECT_EQ(rig.front(), "a.wav");
                    EXPECT_EQ(rig.sink().position, paused_at);
                    rig.send(music::Resume {});
                    EXPECT_TRUE(rig.playing());
                    EXPECT_GT(rig.device().play(2000), 0.3f);
                    EXPECT_GT(rig.sink().position, paused_at) << "resume did not continue the track";
                    EXPECT_EQ(rig.front(), "a.wav");
                } },
            { "PlayTrackWhilePausedIsHeard", { "a.wav", "b.mp3", "c.ogg" },
                [](ThreadRig& rig, Playlist&, LogCapture&) {
                    rig.send(play0);
                    rig.send(music::Pause {});
                    // PlayTrack while paused both switches track and unpauses. The sink holds only
                    // the new track, so the old one was stopped rather than left queued.
                    rig.send(music::PlayTrack { 2 });
                    EXPECT_EQ(rig.current(), 2u);
                    EXPECT_TRUE(rig.playing());
                    EXPECT_FALSE(rig.sink().paused);
                    EXPECT_EQ(rig.front(), "c.ogg");
                    EXPECT_EQ(rig.sink().queued.size(), 1u) << "the old track was not stopped";
                    EXPECT_GT(rig.device().play(2000), 0.3f);
                } },
            { "PlayTrackOfTheCurrentTrackRestartsIt", { "a.wav", "b.flac" },
                [](ThreadRig& rig, Playlist&, LogCapture&) {
                    rig.send(music::PlayTrack { 1 });
                    rig.device().play(4000);
                    EXPECT_GT(rig.sink().position, 0u);
                    // Asking for the track already playing reloads it from position 0 instead of
                    // ignoring the order.
                    rig.send(music::PlayTrack { 1 });
                    EXPECT_EQ(rig.front(), "b.flac");
                    EXPECT_EQ(rig.sink().position, 0u);
                    EXPECT_EQ(rig.sink().queued.size(), 1u);
                } },
            { "OrdersLessThanATickApartHoldBackTheNextTrack", { "a.wav", "b.wav" },
                [](ThreadRig& rig, Playlist&, LogCapture&) {
                    rig.send(play0);
                    rig.device().play_to_end();
                    // Five orders 200 ms apart keep putting off the move to the next track even
                    // though the sink is empty. The move comes 250 ms after the last order: 249 ms
                    // still holds, and 1 ms more advances.
                    for (int i = 0; i < 5; ++i) {
                        rig.advance(200ms);
                        rig.send(music::SetVolume { 0.1f * static_cast<float>(i) });
                    }
                    EXPECT_EQ(rig.current(), 0u) << "a slider drag must hold the playlist";
                    rig.advance(249ms);
                    EXPECT_EQ(rig.current(), 0u);
                    rig.advance(1ms);
                    EXPECT_EQ(rig.current(), 1u);
                } },
            { "MutedPlaybackAdvancesSilently", { "a.wav", "b.wav" },
                [](ThreadRig& rig, Playlist&, LogCapture&) {
                    // Volume 0 is set before play: samples come out as zero, but the position
                    // still advances and the end still moves the playlist on.
                    rig.send(music::SetVolume { 0.0f });
                    rig.send(play0);
                    EXPECT_EQ(rig.device().play(2000), 0.0f);
                    EXPECT_GT(rig.sink().position, 0u) << "a muted track must still play on";
                    rig.device().play_to_end();
                    rig.tick();
                    EXPECT_EQ(rig.current(), 1u);
                    EXPECT_EQ(rig.device().play(2000), 0.0f);
                } },
            { "VolumeScalesTheSamples", { "a.wav" },
                [](ThreadRig& rig, Playlist&, LogCapture&) {
                    rig.send(music::SetVolume { 0.5f });
                    rig.send(play0);
                    const float peak = rig.device().play(4000);
                    // 0.5 volume on the 0.5 tone gives 0.25; 0.03 allows for resampling to 48 kHz.
                    EXPECT_NEAR(peak, 0.25f, 0.03f);
                } },
            { "UndecodableFileIsSkippedWithItsPath", { "a.wav", "bad.mp3", "c.flac" },
                [](ThreadRig& rig, Playlist& list, LogCapture& log) {
                    rig.send(play0);
                    rig.device().play_to_end();
                    rig.tick();
                    EXPECT_EQ(rig.current(), 1u);
                    // The failed track leaves the sink empty while current points at it. The log
                    // line ends with the path and the decoder's message, found through
                    // LogCapture's suffix match, and the next tick moves past it.
                    EXPECT_EQ(rig.front(), "");
                    EXPECT_EQ(log.count(fmt::format("could not decode {}: Format not recognised.", list.tracks[1].string())), 1u);
                    rig.tick();
                    EXPECT_EQ(rig.current(), 2u);
                    EXPECT_EQ(rig.front(), "c.flac");
                } },
            { "RemovedFileIsSkippedWithItsPath", { "a.wav", "b.mp3", "c.flac" },
                [](ThreadRig& rig, Playlist& list, LogCapture& log) {
                    // Deleted before play, so opening fails with the Open kind and the OS message.
                    fs::remove(list.tracks[1]);
                    rig.send(play0);
                    rig.device().play_to_end();
                    rig.tick();
                    EXPECT_EQ(rig.current(), 1u);
                    EXPECT_EQ(log.count(fmt::format("could not open {}: No such file or directory (os error 2)", list.tracks[1].string())), 1u);
                    rig.tick();
                    EXPECT_EQ(rig.front(), "c.flac");
                } },
            { "EveryTrackFailingRetriesOncePerTick", { "bad1.mp3", "bad2.mp3" },
                [](ThreadRig& rig, Playlist&, LogCapture& log) {
                    rig.send(play0);
                    rig.tick();
                    rig.tick();
                    EXPECT_EQ(rig.current(), 0u);
                    auto lines = log.lines();
                    // Three decode failures in all: one at PlayTrack and one on each of the two
                    // ticks. Alternating between the two bad files brings current back to 0.
                    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("could not decode") != std::string::npos; }), 3);
                    rig.send(music::Pause {});
                    rig.tick(3);
                    // After Pause, three more ticks must leave current at 0.
                    EXPECT_EQ(rig.current(), 0u) << "a paused player must stop retrying";
                } },
            { "PausedStartLoadsTheFirstTrackAndWaits", { "a.wav", "b.wav" },
                [](ThreadRig& rig, Playlist&, LogCapture&) {
                    // Play followed by Pause loads a.wav into a paused sink. Three ticks leave the
                    // position at 0, and after Resume the tone at 0.2 volume peaks near 0.1, above
                    // the 0.05 threshold.
                    rig.send(music::SetVolume { 0.2f });
                    rig.send(play0);
                    rig.send(music::Pause {});
                    EXPECT_FALSE(rig.playing());
                    EXPECT_EQ(rig.front(), "a.wav");
                    EXPECT_TRUE(rig.sink().paused);
                    rig.tick(3);
                    EXPECT_EQ(rig.current(), 0u);
                    EXPECT_EQ(rig.sink().position, 0u);
                    rig.send(music::Resume {});
                    EXPECT_GT(rig.device().play(2000), 0.05f);
                } },
        };
    }

    class MusicThread : public ::testing::TestWithParam<ThreadCase> { };

    TEST_P(MusicThread, Behaves)
    {
        LogCapture log;
        Playlist list(GetParam().tracks);
        // The LogCapture exists before the thread starts, so its messages reach the captured file.
        // The rig is declared last, so it is destroyed first and joins the thread before the
        // playlist folder and the log go away.
        ThreadRig rig(list.tracks);
        GetParam().script(rig, list, log);
    }

    INSTANTIATE_TEST_SUITE_P(Music, MusicThread, ::testing::ValuesIn(thread_cases()),
        [](const ::testing::TestParamInfo<ThreadCase>& info) { return info.param.name; });

    TEST(MusicThreadNoDevice, LogsOnceDiscardsOrdersAndEndsWithTheLastSender)
    {
        LogCapture log;
        Playlist list({ "a.wav", "b.wav" });
        auto [tx, rx] = make_channel<MusicCommand>();
        auto current = std::make_shared<std::atomic<std::size_t>>(0);
        auto playing = std::make_shared<std::atomic<bool>>(true);
        int opens = 0;
        MusicBackend backend {
            [&opens]() -> Result<std::unique_ptr<AudioOutput>> {
                ++opens;
                return fail("no card");
            },
            std::make_shared<VirtualClock>(), {}
        };
        std::thread thread(run_music_thread, MusicThreadArgs { std::move(rx), list.tracks, current, playing, backend });
        // All three orders reach a thread without output, which must discard them.
        tx.send(music::PlayTrack { 1 });
        tx.send(music::Pause {});
        tx.send(music::SetVolume { 0.5f });
        {
            // Moving the last sender into a local destroys it at the closing brace, which ends the
            // thread so join returns.
            auto gone = std::move(tx);
        }
        thread.join();
        EXPECT_EQ(opens, 1);
        EXPECT_EQ(log.count("no audio output device; music disabled"), 1u);
        EXPECT_EQ(current->load(), 0u);
        // The flag keeps the true it started with, since the thread never writes it.
        EXPECT_TRUE(playing->load()) << "a thread without sound must never write the flag";
    }

} // namespace
} // namespace kelvane::test
