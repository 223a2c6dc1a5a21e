// The six music commands through the dispatcher on a headless app: their answers, the settings
// they store, and what the player then does (fake output, virtual clock).
#include "kelvane/core/dispatcher.hpp"
#include "kelvane/core/headless_app.hpp"
#include "kelvane/core/settings.hpp"
#include "music_rig.hpp"
#include <future>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace kelvane::test {
namespace {

    // Pairs a headless app and a dispatcher that has the music commands with a fake device and a
    // virtual clock. With with_music false, no MusicState is managed, so the commands find no
    // player.
    class CommandRig {
    public:
        // Registering on the dispatcher does not depend on the state, so the no-state test still
        // reaches the commands and sees their rejection.
        explicit CommandRig(bool with_music = true)
        {
            register_music_commands(dispatcher);
            if (with_music)
                app.states().manage(music);
        }
        // The app holds the last reference to MusicState: once it is gone the thread ends.
        ~CommandRig()
        {
            // The rig's own reference goes first, then the app's, so the thread sees the state
            // disappear. Only then is it safe to wait on ended.
            music.reset();
            app_holder.reset();
            std::unique_lock lock(ended->mutex);
            // The !thread_started clause keeps rigs that never started a thread from blocking
            // forever here.
            ended->cv.wait(lock, [&] { return ended->done || !thread_started; });
        }

        // The answer as the page gets it: ok flag and compact JSON text.
        std::pair<bool, std::string> call(std::string_view name, json args = json::object())
        {
            // The promise is held by a shared_ptr so the copied callback can fulfil it. future.get
            // then blocks until the dispatcher answers, on whatever thread that happens.
            auto answer = std::make_shared<std::promise<std::pair<bool, std::string>>>();
            auto future = answer->get_future();
            bool known = dispatcher.dispatch(app, name, CommandPayload(std::move(args)),
                [answer](bool ok, const ojson& value) { answer->set_value({ ok, to_json_text(value) }); });
            // An unknown name would leave the future unset, so the get below would wait forever;
            // the test fails here first.
            EXPECT_TRUE(known) << name;
            auto result = future.get();
            // A true answer means a thread may be running, so the destructor has to wait for it to
            // end.
            if (name == "setup_music" && result.second == "true")
                thread_started = true;
            // Lets the music thread handle what the command sent before the test looks.
            if (thread_started && auto_settle)
                clock->settle();
            return result;
        }
        std::string answer(std::string_view name, json args = json::object())
        {
            auto [ok, text] = call(name, std::move(args));
            EXPECT_TRUE(ok) << name << " rejected: " << text;
            return text;
        }

        // Opens a fresh store on each call, so it reads what is on disk. It answers nullopt when
        // the store cannot open or the key is absent.
        std::optional<json> stored(std::string_view key)
        {
            auto store = open_settings_store(app);
            return store ? (*store)->get(key) : std::nullopt;
        }
        std::string stored_text(std::string_view key)
        {
            auto v = stored(key);
            return v ? to_json_text(*v) : "<none>";
        }
        void store(std::string_view key, json value) { set_setting(app, key, std::move(value)); }

        // Makes the music folder from fixtures ("bad…" names get text).
        void music_files(const std::vector<std::string>& files)
        {
            fs::create_directories(music_folder());
            const auto& fx = AudioFixtures::get();
            for (const auto& f : files) {
                // Only the last extension picks the fixture; any name not ending in .mp3, .flac or
                // .ogg, .wav included, gets a copy of the WAV fixture.
                if (f.ends_with(".mp3"))
                    AudioFixtures::copy(fx.mp3(), music_folder() / f);
                else if (f.ends_with(".flac"))
                    AudioFixtures::copy(fx.flac(), music_folder() / f);
                else if (f.ends_with(".ogg"))
                    AudioFixtures::copy(fx.ogg(), music_folder() / f);
                else
                    AudioFixtures::copy(fx.wav(), music_folder() / f);
            }
        }
        // The default music folder sits under the app's data path.
        fs::path music_folder() const { return data.path() / "music"; }

        // Files plus setup_music; waits until the thread has handled the opening orders.
        void start_player(const std::vector<std::string>& files)
        {
            music_files(files);
            ASSERT_EQ(answer("setup_music"), "true");
        }

        // The sink the thread attached to the fake device, which the tests use to read volume,
        // pause and queue.
        std::shared_ptr<Sink> sink() { return device->current_sink(); }

        // Members are initialised in declaration order, so data exists before app_holder uses its
        // path, and device, clock and ended exist before music captures them.
        TempDir data { "kelvane-music-data" };
        std::optional<HeadlessApp> app_holder { std::in_place, data.path() };
        HeadlessApp& app = *app_holder;
        Dispatcher dispatcher;
        std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
        std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
        // Set by call when setup_music answers true; the destructor waits only when this is set.
        bool thread_started = false;
        // Cleared when a test has to look at the state before the thread has handled the orders.
        bool auto_settle = true;
        struct Ended {
            std::mutex mutex;
            std::condition_variable cv;
            bool done = false;
        };
        std::shared_ptr<Ended> ended = std::make_shared<Ended>();
        // The third backend member runs when the music thread ends. It sets done under the mutex
        // and wakes the destructor's wait.
        std::shared_ptr<MusicState> music = std::make_shared<MusicState>(MusicBackend { fake_output(device), clock,
            [ended = ended] {
                std::lock_guard lock(ended->mutex);
                ended->done = true;
                ended->cv.notify_all();
            } });
    };

    struct NoPlayerCase {
        std::string command;
        json args;
        std::string answer;
        std::string key;
        // The expected answer, as compact JSON text.
        std::string stored; // "<none>" when nothing may be stored
    };

    // setup_music is never called, so no thread or device exists. The commands still answer and
    // store settings: "next" and "prev" store playing true, other modes store nothing, and a
    // committed 25 stores 25/50 = 0.5.
    TEST(MusicCommandsWithoutPlayer, AnswerAndStoreTheDefaults)
    {
        const NoPlayerCase cases[] = {
            { "music_status", json::object(), "[0.0,false,false]", "music_is_playing", "<none>" },
            { "toggle_music", json::object(), "false", "music_is_playing", "false" },
            { "toggle_volume", json::object(), "false", "sound_is_muted", "false" },
            { "switch_song", { { "mode", "next" } }, "\"\"", "music_is_playing", "true" },
            { "switch_song", { { "mode", "prev" } }, "\"\"", "music_is_playing", "true" },
            { "switch_song", { { "mode", "Next" } }, "\"\"", "music_is_playing", "<none>" },
            { "switch_song", { { "mode", nullptr } }, "\"\"", "music_is_playing", "<none>" },
            { "switch_song", json::object(), "\"\"", "music_is_playing", "<none>" },
            { "change_volume", { { "volume", 25 }, { "commit", true } }, "null", "current_volume", "0.5" },
            { "change_volume", { { "volume", 25 } }, "null", "current_volume", "<none>" },
        };
        // A fresh rig per case, so settings stored by one case cannot show up in the next.
        for (const auto& c : cases) {
            CommandRig rig;
            SCOPED_TRACE(c.command + " " + c.args.dump());
            EXPECT_EQ(rig.answer(c.command, c.args), c.answer);
            EXPECT_EQ(rig.stored_text(c.key), c.stored);
            // Without setup nothing opens the device, whatever the command.
            EXPECT_EQ(rig.device->opens, 0);
        }
    }

    TEST(MusicCommandsWithoutState, RejectWithAClearText)
    {
        CommandRig rig(false);
        // change_volume is not in this list.
        for (const char* command : { "setup_music", "music_status", "toggle_music", "toggle_volume", "switch_song" }) {
            auto [ok, text] = rig.call(command);
            EXPECT_FALSE(ok) << command;
            EXPECT_EQ(text, "\"The music player is not available.\"") << command;
        }
    }

    // The status array is volume, muted, playing. 0.2f has to print as 0.2, not as its full float
    // expansion.
    TEST(MusicCommandsWithPlayer, StatusWritesTheShortestFloat)
    {
        CommandRig rig;
        rig.start_player({ "a.wav" });
        EXPECT_EQ(rig.answer("music_status"), "[0.2,false,true]");
        // Volume arguments are divided by 50, so 50 gives 1.0.
        rig.answer("change_volume", { { "volume", 50 } });
        EXPECT_EQ(rig.answer("music_status"), "[1.0,false,true]");
    }

    // The sink gets arg/50 clamped to [0, 1]; with commit true the stored value is rounded to
    // three places. For example 12.3456/50 = 0.246912 stores 0.247, and 0.025/50 = 0.0005 stores
    // 0.001.
    TEST(MusicCommandsWithPlayer, ChangeVolumeClampsSetsAndRoundsWhatItStores)
    {
        struct Case {
            json args;
            std::string status_volume;
            float sink_volume;
            std::string stored;
        } cases[] = {
            { { { "volume", 25 } }, "0.5", 0.5f, "<none>" },
            { { { "volume", 25 }, { "commit", true } }, "0.5", 0.5f, "0.5" },
            { { { "volume", 60 }, { "commit", true } }, "1.0", 1.0f, "1.0" },
            { { { "volume", -5 }, { "commit", true } }, "0.0", 0.0f, "0.0" },
            { { { "volume", 12.3456 }, { "commit", true } }, "0.246912", 0.246912f, "0.247" },
            { { { "volume", 0.025 }, { "commit", true } }, "0.0005", 0.0005f, "0.001" },
            { { { "volume", 10 }, { "commit", false } }, "0.2", 0.2f, "<none>" },
            { { { "volume", 10 }, { "commit", nullptr } }, "0.2", 0.2f, "<none>" },
            { { { "volume", 1e300 } }, "1.0", 1.0f, "<none>" },
        };
        CommandRig rig;
        rig.start_player({ "a.wav" });
        for (const auto& c : cases) {
            SCOPED_TRACE(c.args.dump());
            // The sentinel is reset before each case, so a case that must not store leaves
            // "untouched" behind.
            rig.store("current_volume", "untouched");
            EXPECT_EQ(rig.answer("change_volume", c.args), "null");
            EXPECT_EQ(rig.answer("music_status"), "[" + c.status_volume + ",false,true]");
            EXPECT_EQ(rig.sink()->volume(), c.sink_volume);
            const std::string stored = rig.stored_text("current_volume");
            EXPECT_EQ(stored, c.stored == "<none>" ? "\"untouched\"" : c.stored);
        }
    }

    // A string volume, a missing volume, a string commit and a numeric mode are all rejected. The
    // status afterwards still shows the 0.2 from setup.
    TEST(MusicCommandsWithPlayer, ArgumentsOfTheWrongTypeNeverReachThePlayer)
    {
        CommandRig rig;
        rig.start_player({ "a.wav" });
        for (json args : { json { { "volume", "25" } }, json::object(), json { { "volume", 25 }, { "commit", "yes" } } }) {
            auto [ok, text] = rig.call("change_volume", args);
            EXPECT_FALSE(ok) << args.dump();
        }
        EXPECT_FALSE(rig.call("switch_song", { { "mode", 1 } }).first);
        EXPECT_EQ(rig.answer("music_status"), "[0.2,false,true]");
    }

    // Muting sends 0 to the sink but the status keeps the remembered volume. A change made while
    // muted is held back until unmute: 40/50 = 0.8.
    TEST(MusicCommandsWithPlayer, VolumeChangedWhileMutedIsHeardOnUnmute)
    {
        CommandRig rig;
        rig.start_player({ "a.wav" });
        EXPECT_EQ(rig.answer("toggle_volume"), "true");
        EXPECT_EQ(rig.stored_text("sound_is_muted"), "true");
        EXPECT_EQ(rig.sink()->volume(), 0.0f);
        rig.answer("change_volume", { { "volume", 40 } });
        EXPECT_EQ(rig.sink()->volume(), 0.0f) << "a volume change while muted must not be heard";
        EXPECT_EQ(rig.answer("music_status"), "[0.8,true,true]");
        EXPECT_EQ(rig.answer("toggle_volume"), "false");
        EXPECT_EQ(rig.stored_text("sound_is_muted"), "false");
        EXPECT_EQ(rig.sink()->volume(), 0.8f);
    }

    // Byte order sorts '.' before '0' before 'a'. The title drops only the last extension, so
    // "a.b.flac" becomes "a.b". With no mode, switch_song only answers the current title. "next"
    // wraps from 2 to 0 and "prev" from 0 to 2, and the modes are case-sensitive.
    TEST(MusicCommandsWithPlayer, SwitchSongModesAndTitles)
    {
        struct Case {
            json args;
            std::string title;
            std::size_t front_after; // index in the sorted playlist
            bool stores;
        } cases[] = {
            { json::object(), "\".hidden\"", 0, false },
            { { { "mode", "next" } }, "\"01 Intro\"", 1, true },
            { { { "mode", "next" } }, "\"a.b\"", 2, true },
            { { { "mode", "next" } }, "\".hidden\"", 0, true },
            { { { "mode", "prev" } }, "\"a.b\"", 2, true },
            { { { "mode", "NEXT" } }, "\"a.b\"", 2, false },
            { { { "mode", "Prev" } }, "\"a.b\"", 2, false },
            { { { "mode", "shuffle" } }, "\"a.b\"", 2, false },
            { { { "mode", "" } }, "\"a.b\"", 2, false },
        };
        CommandRig rig;
        rig.start_player({ "01 Intro.mp3", "a.b.flac", ".hidden.ogg" });
        const std::vector<std::string> sorted { ".hidden.ogg", "01 Intro.mp3", "a.b.flac" };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.args.dump());
            // Reset to false before each case, so a case that stores shows true.
            rig.store("music_is_playing", false);
            // Moves the sink's position off zero, so a restarted track is visible as position 0.
            rig.device->play(1000);
            const auto before = rig.sink()->snapshot();
            EXPECT_EQ(rig.answer("switch_song", c.args), c.title);
            EXPECT_EQ(rig.stored_text("music_is_playing"), c.stores ? "true" : "false");
            const auto after = rig.sink()->snapshot();
            ASSERT_EQ(after.queued.size(), 1u);
            EXPECT_EQ(fs::path(after.queued[0]).filename(), sorted[c.front_after]);
            if (c.stores)
                EXPECT_EQ(after.position, 0u) << "the asked-for track must start from its beginning";
            else
                EXPECT_EQ(after.position, before.position) << "a read-only mode must send nothing";
        }
    }

    // With one track, both next and prev wrap onto it and replay it from the start.
    TEST(MusicCommandsWithPlayer, SingleTrackNextAndPrevRestartIt)
    {
        CommandRig rig;
        rig.start_player({ "only.wav" });
        for (const char* mode : { "next", "prev" }) {
            rig.device->play(2000);
            EXPECT_EQ(rig.answer("switch_song", { { "mode", mode } }), "\"only\"");
            EXPECT_EQ(rig.sink()->snapshot().position, 0u) << mode;
        }
    }

    // While the thread is held in opening, it has not moved to the first asked-for track. Both
    // nexts therefore count from the same current track and both ask for "b" instead of "b" then
    // "c".
    TEST(MusicCommandsWithPlayer, TwoNextsBeforeTheThreadCatchesUpAskForTheSameTrack)
    {
        CommandRig rig;
        rig.device->hold_open = true; // the thread sits in its output's opening
        rig.auto_settle = false;
        rig.music_files({ "a.wav", "b.wav", "c.wav" });
        ASSERT_EQ(rig.answer("setup_music"), "true");
        EXPECT_EQ(rig.answer("switch_song", { { "mode", "next" } }), "\"b\"");
        EXPECT_EQ(rig.answer("switch_song", { { "mode", "next" } }), "\"b\"");
        rig.device->release_open();
        rig.auto_settle = true;
        rig.clock->settle();
        EXPECT_EQ(fs::path(rig.sink()->snapshot().queued.at(0)).filename(), "b.wav");
        EXPECT_EQ(rig.answer("switch_song"), "\"b\"");
    }

    // Toggling pauses the sink and stores false. Playing an asked-for track sets the flag true
    // again, so the next toggle finds true and answers false.
    TEST(MusicCommandsWithPlayer, ToggleMusicAnswersTheOppositeOfTheFlagItFinds)
    {
        CommandRig rig;
        rig.start_player({ "a.wav", "b.wav" });
        EXPECT_EQ(rig.answer("toggle_music"), "false");
        EXPECT_EQ(rig.stored_text("music_is_playing"), "false");
        EXPECT_TRUE(rig.sink()->paused());
        // The thread sets the flag again when it plays the asked-for track.
        rig.answer("switch_song", { { "mode", "next" } });
        EXPECT_EQ(rig.answer("music_status"), "[0.2,false,true]");
        EXPECT_EQ(rig.answer("toggle_music"), "false");
        EXPECT_EQ(rig.answer("toggle_music"), "true");
        EXPECT_EQ(rig.stored_text("music_is_playing"), "true");
        EXPECT_FALSE(rig.sink()->paused());
        // More than 0.05 from the fake device means the unpaused track is heard.
        EXPECT_GT(rig.device->play(2000), 0.05f);
    }

    // pause_for_game reports true only when music was playing, and neither pause nor resume writes
    // music_is_playing.
    TEST(MusicCommandsWithPlayer, GamePauseAndResumeLeaveTheStoredFlagAlone)
    {
        CommandRig rig;
        rig.start_player({ "a.wav" });
        rig.store("music_is_playing", true);
        EXPECT_TRUE(rig.music->pause_for_game());
        rig.clock->settle();
        EXPECT_EQ(rig.music->playback_status(), (PlaybackStatus { 0.2f, false, false }));
        EXPECT_TRUE(rig.sink()->paused());
        EXPECT_FALSE(rig.music->pause_for_game()) << "music that was not playing must not be reported paused";
        // Even with set_playing(false) called between the game pause and resume, resume_after_game
        // plays again, and the stored flag stays true.
        rig.music->set_playing(false);
        rig.music->resume_after_game();
        rig.clock->settle();
        EXPECT_FALSE(rig.sink()->paused());
        EXPECT_TRUE(rig.music->playback_status().playing);
        EXPECT_EQ(rig.stored_text("music_is_playing"), "true");

        // After the user has stopped the music, a game pause has nothing to pause and reports
        // false.
        rig.answer("toggle_music");
        EXPECT_FALSE(rig.music->pause_for_game());
        EXPECT_EQ(rig.stored_text("music_is_playing"), "false");
    }

    TEST(MusicCommandsWithoutPlayer, GameOperationsDoNothing)
    {
        // An opener that always fails and a null clock: nothing is set up, so the game operations
        // only read the default status.
        MusicState music(MusicBackend { [] { return Result<std::unique_ptr<AudioOutput>>(fail("unused")); }, nullptr, {} });
        EXPECT_EQ(music.playback_status(), (PlaybackStatus { 0.0f, false, false }));
        EXPECT_FALSE(music.pause_for_game());
        music.set_playing(true);
        music.resume_after_game();
        EXPECT_EQ(music.playback_status(), (PlaybackStatus { 0.0f, false, false }));
    }

    // ---- setup_music ----

    TEST(MusicSetup, StoredSettingsStartThePlayer)
    {
        // Volumes are clamped to [0, 1], 1e300 included. A volume or mute stored as text is
        // ignored in favour of the defaults, and muting keeps the status volume while sending 0 to
        // the sink.
        struct Case {
            std::string name;
            std::vector<std::pair<std::string, json>> settings;
            std::string status;
            float sink_volume;
        } cases[] = {
            { "defaults", {}, "[0.2,false,true]", 0.2f },
            { "volume 0.35", { { "current_volume", 0.35 } }, "[0.35,false,true]", 0.35f },
            { "volume above one", { { "current_volume", 1.5 } }, "[1.0,false,true]", 1.0f },
            { "volume below zero", { { "current_volume", -0.3 } }, "[0.0,false,true]", 0.0f },
            { "integer volume", { { "current_volume", 1 } }, "[1.0,false,true]", 1.0f },
            { "volume beyond a float", { { "current_volume", 1e300 } }, "[1.0,false,true]", 1.0f },
            { "volume as text", { { "current_volume", "0.5" } }, "[0.2,false,true]", 0.2f },
            { "muted", { { "sound_is_muted", true }, { "current_volume", 0.6 } }, "[0.6,true,true]", 0.0f },
            { "muted as text", { { "sound_is_muted", "true" } }, "[0.2,false,true]", 0.2f },
            { "paused", { { "music_is_playing", false } }, "[0.2,false,false]", 0.2f },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            CommandRig rig;
            for (const auto& [key, value] : c.settings)
                rig.store(key, value);
            // Listed out of order on purpose, so the check below shows the list is sorted: "a.mp3"
            // comes before "b.wav".
            rig.start_player({ "b.wav", "a.mp3" });
            EXPECT_EQ(rig.answer("music_status"), c.status);
            auto snapshot = rig.sink()->snapshot();
            EXPECT_EQ(snapshot.volume, c.sink_volume);
            ASSERT_EQ(snapshot.queued.size(), 1u);
            EXPECT_EQ(fs::path(snapshot.queued[0]).filename(), "a.mp3") << "the first track of the sorted list starts";
            // The sink is paused exactly when the status reports playing false.
            EXPECT_EQ(snapshot.paused, c.status.ends_with("false]"));
        }
    }

    TEST(MusicSetup, PausedStartIsHeardAfterOneToggle)
    {
        CommandRig rig;
        rig.store("music_is_playing", false);
        rig.start_player({ "a.wav", "b.wav" });
        // Starting paused produces no sound until one toggle resumes the first track.
        EXPECT_EQ(rig.device->play(2000), 0.0f);
        EXPECT_EQ(rig.answer("toggle_music"), "true");
        EXPECT_GT(rig.device->play(2000), 0.05f);
        EXPECT_EQ(fs::path(rig.sink()->snapshot().queued.at(0)).filename(), "a.wav");
    }

    // The missing folder is logged once. Afterwards a directory named like a track and a non-music
    // file still count as no music, and no thread starts.
    TEST(MusicSetup, FolderWithoutMusicAnswersFalseAndStartsNothing)
    {
        LogCapture log;
        CommandRig rig;
        EXPECT_EQ(rig.answer("setup_music"), "false");
        EXPECT_EQ(log.count(fmt::format("no playable music in {}", rig.music_folder().string())), 1u);
        fs::create_directories(rig.music_folder() / "sub.mp3");
        test::write_text(rig.music_folder() / "readme.txt", "x");
        EXPECT_EQ(rig.answer("setup_music"), "false");
        EXPECT_EQ(rig.answer("music_status"), "[0.0,false,false]");
        EXPECT_EQ(rig.device->opens, 0) << "no thread may start without tracks";
    }

    // Spaces around the stored folder path are trimmed before it is used.
    TEST(MusicSetup, MusicDirectorySettingPicksTheFolder)
    {
        CommandRig rig;
        TempDir elsewhere;
        AudioFixtures::copy(AudioFixtures::get().wav(), elsewhere / "theme.wav");
        rig.store("music_directory", "  " + elsewhere.path().string() + "  ");
        ASSERT_EQ(rig.answer("setup_music"), "true");
        EXPECT_EQ(rig.answer("switch_song"), "\"theme\"");
    }

    // A second setup answers true without opening the device or sending orders. The running player
    // keeps its first playlist, so "0-new.wav" never comes up and next wraps from b back to a.
    TEST(MusicSetup, LaterCallsLeaveTheRunningPlayerAlone)
    {
        CommandRig rig;
        rig.start_player({ "a.wav", "b.wav" });
        rig.device->play(2000);
        const auto before = rig.sink()->snapshot();

        rig.music_files({ "0-new.wav" });
        EXPECT_EQ(rig.answer("setup_music"), "true");
        EXPECT_EQ(rig.device->opens, 1);
        EXPECT_EQ(rig.sink()->snapshot().position, before.position) << "a second set-up sent orders";
        EXPECT_EQ(rig.answer("switch_song", { { "mode", "next" } }), "\"b\"");
        EXPECT_EQ(rig.answer("switch_song", { { "mode", "next" } }), "\"a\"") << "the playlist changed";

        // Even with the folder gone, setup answers false while the existing player keeps its queue
        // and status.
        fs::remove_all(rig.music_folder());
        EXPECT_EQ(rig.answer("setup_music"), "false");
        EXPECT_EQ(rig.answer("music_status"), "[0.2,false,true]");
        EXPECT_FALSE(rig.sink()->empty());
    }

    // Eight setup calls at once all answer true, but the device is opened only once, so only one
    // player thread exists.
    TEST(MusicSetup, ConcurrentCallsMakeOnePlayer)
    {
        CommandRig rig;
        rig.music_files({ "a.wav" });
        std::vector<std::future<std::pair<bool, std::string>>> calls;
        for (int i = 0; i < 8; ++i)
            calls.push_back(std::async(std::launch::async, [&rig] {
                auto answer = std::make_shared<std::promise<std::pair<bool, std::string>>>();
                auto f = answer->get_future();
                rig.dispatcher.dispatch(rig.app, "setup_music", CommandPayload(json::object()),
                    [answer](bool ok, const ojson& v) { answer->set_value({ ok, to_json_text(v) }); });
                return f.get();
            }));
        for (auto& c : calls) {
            const auto answer = c.get();
            EXPECT_EQ(answer, (std::pair<bool, std::string> { true, "true" }));
            // Only a started thread ends, and the rig waits for its end.
            if (answer.second == "true")
                rig.thread_started = true;
        }
        // Settling first lets the single thread finish opening before opens is counted.
        rig.clock->settle();
        EXPECT_EQ(rig.device->opens, 1);
    }

} // namespace
} // namespace kelvane::test
