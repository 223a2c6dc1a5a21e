#pragma once
// A headless launcher ready to press Play: a desktop of fakes (temporary HOME, XDG folders and a
// PATH of fake programs), the backend at a loopback https server, an installed game folder, the
// real AppState and MusicState (a player whose sound device never opens), and the player's
// custom compatibility tool "game-wrapper": the native scenario-driven stand-in
// (tests/support/windows/standin.cpp), which records each run and then plays the rest of its
// scenario. Steam is not started unless a test turns autorun_steam back on.
#include "api/api_fixture.hpp"
#include "kelvane/audio/music.hpp"
#include "kelvane/core/events.hpp"
#include "kelvane/core/headless_app.hpp"
#include "kelvane/core/settings.hpp"
#include "kelvane/core/state.hpp"
#include "kelvane/core/tasks.hpp"
#include "kelvane/game/payload_files.hpp"
#include "kelvane/launch/game_launch.hpp"
#include "kelvane/launch/test_seams.hpp"
#include "opener_fixture.hpp"

#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace kelvane::test {

namespace fs = std::filesystem;

inline constexpr const char* kSessionToken = "tok en;$(touch /tmp/kelvane-pwned)'\"`|&><*";

// Sets a file's modification time (the access time stays).
inline void set_mtime(const fs::path& file, std::timespec when)
{
    const std::timespec times[2] = { { 0, UTIME_OMIT }, when };
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

inline std::timespec realtime_now()
{
    std::timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

// A game folder as install and staging leave it.
inline void make_installed_game(const fs::path& game)
{
    write_text(game / game::kInstallMarkerName, "");
    write_text(game / game::kVersionMarkerName, "1.0");
    for (auto name : game::kPayloadFileNames)
        write_text(game / name, "client file " + std::string(name));
    write_text(game / launch::kClientFolder / launch::kShippingExeName, "the game client");
}

// The events a launch shows the player, as "state:PLAYING", "music:false", "note:2:text".
inline std::vector<std::string> flow_events(const HeadlessApp& app)
{
    std::vector<std::string> out;
    for (const auto& e : app.events()) {
        if (e.name == "playButtonStatus")
            out.push_back("state:" + e.payload.get<std::string>());
        else if (e.name == "musicPlaying")
            out.push_back(std::string("music:") + (e.payload.get<bool>() ? "true" : "false"));
        else if (e.name == "notification")
            out.push_back("note:" + e.payload[1].dump() + ":" + e.payload[0].get<std::string>());
    }
    return out;
}

// The command's answer as the page gets it: its JSON, or "rejected: " and the error's text.
inline std::string answer_text(const CommandResult& r) { return r ? r->dump() : "rejected: " + r.error().text(); }

// A sound device that never opens: the player records what it is told and plays nothing.
inline MusicBackend silent_music()
{
    MusicBackend backend;
    backend.open_output = []() -> Result<std::unique_ptr<AudioOutput>> { return fail("no sound device in tests"); };
    return backend;
}

class LaunchRig {
public:
    LaunchRig()
    {
        api::testing::trust_extra_ca(test_pki().ca_cert);
        api::testing::set_api_base(server.base_url());
        server.route("/Client/BackendStatus", [](const ServedRequest&) { return text_reply(200, "0"); });
        server.route("/Client/UpdateExtraGame", [](const ServedRequest&) { return text_reply(503, "down"); });

        fs::create_directories(data_dir());
        app.states().manage(state);
        app.states().manage(music);
        wrapper = desktop.bin() / "game-wrapper";
        fs::copy_file(KELVANE_STANDIN, wrapper);
        ::chmod(wrapper.c_str(), 0755);
        scenario("");
        set_setting(app, "game_directory", json(game.path().string()));
        set_setting(app, "compat_tool", json("custom"));
        set_setting(app, "compat_custom_cmd", json(wrapper.string()));
        set_setting(app, "autorun_steam", json(false));
        make_installed_game(game.path());
        state->lock()->session_token = Secret(kSessionToken);
        launch::testing::reset_steam_polls();
        launch::testing::set_steam_poll_interval(std::chrono::milliseconds(1));
    }
    ~LaunchRig()
    {
        TaskPool::shared().wait_idle();
        launch::testing::set_steam_poll_interval(std::nullopt);
        api::testing::set_api_base(std::nullopt);
    }
    LaunchRig(const LaunchRig&) = delete;
    LaunchRig& operator=(const LaunchRig&) = delete;

    fs::path data_dir() { return desktop.home().app_data(); }
    fs::path launch_log() { return data_dir() / launch::kLaunchLogName; }
    fs::path patcher() const { return game / launch::kPatcherName; }
    // A depot marker eight days old: the launch runs the update check first.
    fs::path age_depot_marker()
    {
        const fs::path marker = game / game::kDepotMarkerName;
        write_text(marker, "");
        set_mtime(marker, { realtime_now().tv_sec - 8 * 86400, 0 });
        return marker;
    }
    // A music player whose playing flag starts as given.
    void music_player(bool playing) { music->install_player({ "/nonexistent/track.ogg" }, 0.2f, false, playing); }
    // Scripts a part of a fake desktop program (see fake_opener.cpp): "<name>.<part>" beside it.
    void script(const std::string& program, const std::string& part, const std::string& text)
    {
        write_text(desktop.bin() / (program + "." + part), text);
    }
    // What the wrapper does after it recorded its run.
    void scenario(const std::string& rest)
    {
        write_text(desktop.bin() / "game-wrapper.scenario", "record " + wrapper_record().string() + "\n" + rest);
    }
    fs::path wrapper_record() { return desktop.root() / "wrapper.jsonl"; }
    // One record per run of the wrapper: argv, env, cwd, pid, pgid, stdin. A line still being
    // written is not a record yet.
    std::vector<json> wrapper_runs()
    {
        std::vector<json> out;
        std::ifstream in(wrapper_record());
        for (std::string line; std::getline(in, line);) {
            json run = json::parse(line, nullptr, false);
            if (!run.is_discarded())
                out.push_back(std::move(run));
        }
        return out;
    }

    // Derives nothing: notes busy and the music at the moment the flow publishes, then says PLAY.
    struct Refresh {
        bool busy;
        bool music_playing;
    };
    std::vector<Refresh> refreshes;
    RefreshLauncherState refresh = [this](App& a) {
        refreshes.push_back({ state->lock()->busy, music->playback_status().playing });
        emit_play_button_status(a, LauncherState::Play);
    };
    CommandResult press_play() { return launch::game_launch(app, *state, *music, refresh); }

    HttpsServer server;
    FakeDesktop desktop;
    TempDir game { "kelvane-game" };
    HeadlessApp app { desktop.home().app_data() };
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
    std::shared_ptr<MusicState> music = std::make_shared<MusicState>(silent_music());
    fs::path wrapper;
};

// A fake program that stays until killed; killed and reaped (it is our child) at the end.
class HangingProgram {
public:
    explicit HangingProgram(const fs::path& program)
    {
        ProcessSpec spec;
        spec.program = program.string();
        auto child = spawn_process(spec);
        EXPECT_TRUE(child) << child.error().message;
        pid_ = child ? child->pid : -1;
    }
    ~HangingProgram()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    HangingProgram(const HangingProgram&) = delete;
    HangingProgram& operator=(const HangingProgram&) = delete;

private:
    pid_t pid_ = -1;
};

} // namespace kelvane::test
