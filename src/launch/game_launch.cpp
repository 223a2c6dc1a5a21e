/*
 * Runs the page's Play command from the busy guard to the game's exit code. game_launch takes the
 * idle lease and copies the session token, stages payload files, and runs the update check when
 * the depot marker is old enough. It then pauses the music and calls launch_game. launch_game
 * checks the payload files and the patcher, prepares the client executable, and starts Steam when
 * asked. It then creates a fresh private log and runs the patcher under the compatibility tool,
 * waiting for it to exit. Each return after the lease is taken releases it explicitly.
 */
#include "kelvane/launch/game_launch.hpp"

#include "kelvane/audio/music.hpp"
#include "kelvane/compat/env.hpp"
#include "kelvane/core/app.hpp"
#include "kelvane/core/fd.hpp"
#include "kelvane/core/log.hpp"
#include "kelvane/core/process_watch.hpp"
#include "kelvane/core/settings.hpp"
#include "kelvane/core/state.hpp"
#include "kelvane/core/text.hpp"
#include "kelvane/game/depot.hpp"
#include "kelvane/game/markers.hpp"
#include "kelvane/game/payload_files.hpp"
#include "kelvane/launch/openers.hpp"
#include "kelvane/payload/staging.hpp"
#include "seams.hpp"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kelvane::launch {
namespace {

    using compat::LaunchError;

    // Every launch failure becomes LaunchError::other carrying only this text.
    tl::unexpected<LaunchError> launch_fail(std::string text)
    {
        return tl::unexpected(LaunchError::other(std::move(text)));
    }

    // Turns a system error number into the "Could not start Game" text, for failures from unlink,
    // open, fcntl or the wait.
    tl::unexpected<LaunchError> start_failure(int os_code)
    {
        return launch_fail(fmt::format("Could not start Game: {}", os_error_text(os_code)));
    }

    // stat follows links, so a link to a regular file counts. Any stat failure, such as a missing
    // file, answers false.
    bool is_regular(const fs::path& p)
    {
        struct stat st { };
        return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }

    // The music that this launch paused plays again when the launch ends, also on an unexpected
    // way out; `resume` does it at the point the flow must.
    class MusicPause {
    public:
        // paused_ records whether pause_for_game actually paused anything. Only then is
        // musicPlaying false sent, so the matching true is sent only for a pause this object made.
        MusicPause(App& app, MusicState& music)
            : app_(app)
            , music_(music)
        {
            paused_ = music_.pause_for_game();
            if (paused_)
                app_.emit("musicPlaying", json(false));
        }
        ~MusicPause() { resume(); }
        MusicPause(const MusicPause&) = delete;
        MusicPause& operator=(const MusicPause&) = delete;
        // paused_ is cleared before resuming, so the explicit call and the destructor together
        // resume the music at most once.
        void resume()
        {
            if (!paused_)
                return;
            paused_ = false;
            music_.resume_after_game();
            app_.emit("musicPlaying", json(true));
        }

    private:
        App& app_;
        MusicState& music_;
        bool paused_ = false;
    };

    // The search goes on after the inserted text, so a replacement containing `what` is not
    // matched again: "aXa" with "a"→"[a]" gives "[a]X[a]". An empty `what` returns early, since
    // find would match it everywhere and never end.
    void replace_all(std::string& text, std::string_view what, std::string_view with)
    {
        if (what.empty())
            return;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
            text.replace(at, what.size(), with);
    }

    // Started by the launch when the desktop could not open Steam; never waited for, but reaped.
    void start_steam_directly()
    {
        // A failed spawn is dropped silently. A started Steam is reaped in the background so it
        // leaves no zombie.
        ProcessSpec steam;
        steam.program = "steam";
        steam.inherit_stdin = true;
        compat::scrub_bundle_env(steam);
        if (auto child = spawn_process(steam))
            reap_in_background(child->pid);
    }

    // Returns at the first poll that sees Steam. Otherwise it stops after kSteamPolls checks,
    // sleeping steam_poll_interval after each one, including the last.
    void start_steam_and_wait()
    {
        if (!open_steam_client())
            start_steam_directly();
        // Either way the launch goes on; a Steam that never shows up is not reported.
        for (int polls = 0; polls < kSteamPolls;) {
            ++polls;
            detail::note_steam_poll();
            if (is_steam_running())
                return;
            std::this_thread::sleep_for(detail::steam_poll_interval());
        }
    }

    // Wall-clock time, because it is compared with a file's modification time. If clock_gettime
    // fails, the zeroed value is returned.
    std::timespec realtime_now()
    {
        std::timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        return now;
    }

} // namespace

// Example with the week of 604800 s: now {604900 s, 100 ns} and mtime {100 s, 200 ns} give 604800
// s and −100 ns. The borrow makes that 604799 s, so the check is not due yet.
bool update_check_due(const fs::path& game_folder, const std::timespec& now)
{
    struct stat st { };
    if (::stat((game_folder / game::kDepotMarkerName).c_str(), &st) != 0)
        return false;
    std::int64_t seconds = 0;
    // On overflow the two times are extremely far apart: a negative mtime means a marker far in
    // the past, so the check is due; otherwise it is far in the future and not due.
    if (__builtin_sub_overflow(
            static_cast<std::int64_t>(now.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_sec), &seconds))
        return st.st_mtim.tv_sec < 0;
    std::int64_t nanos = static_cast<std::int64_t>(now.tv_nsec) - st.st_mtim.tv_nsec;
    if (nanos < 0) {
        nanos += 1'000'000'000;
        --seconds;
    }
    // A marker dated after now is never due.
    if (seconds < 0)
        return false;
    return seconds > kUpdateCheckAge.count() || (seconds == kUpdateCheckAge.count() && nanos > 0);
}

// A missing shipping executable is reported as incomplete game files, not as a system error.
tl::expected<void, LaunchError> prepare_game_executable(const fs::path& game_folder)
{
    const fs::path folder = game_folder / kClientFolder;
    const fs::path shipping = folder / kShippingExeName;
    const fs::path client = folder / kClientExeName;
    struct stat source { };
    if (::stat(shipping.c_str(), &source) != 0)
        return launch_fail(std::string(kIncompleteGameText));
    struct stat existing { };
    // Equal sizes count as up to date; the contents are not compared.
    if (::stat(client.c_str(), &existing) == 0 && existing.st_size == source.st_size)
        return {};
    (void)::unlink(client.c_str());
    // Links followed: the new name shares the data of the file itself, not of a link to it.
    if (::linkat(AT_FDCWD, shipping.c_str(), AT_FDCWD, client.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return {};
    // The copy is the fallback when no hard link can be made, for example across filesystems.
    std::error_code ec;
    fs::copy_file(shipping, client, fs::copy_options::overwrite_existing, ec);
    if (ec)
        return launch_fail(fmt::format("Could not prepare the game client: {}", os_error_text(ec.value())));
    return {};
}

// The token is redacted before lines are split, so a token spanning a line end is caught too. A
// '\r' is dropped only before a '\n': "a\r\nb\n" gives "a b", but a last line without '\n' keeps
// its '\r'.
std::string log_excerpt(std::string_view log_text, const Secret& token)
{
    if (!is_valid_utf8(log_text))
        return {};
    std::string text(log_text);
    replace_all(text, token.reveal(), "[redacted]");
    std::string excerpt;
    std::string_view rest = text;
    for (int line = 0; line < 4 && !rest.empty(); ++line) {
        const auto end = rest.find('\n');
        std::string_view current = rest.substr(0, end);
        if (end != std::string_view::npos && !current.empty() && current.back() == '\r')
            current.remove_suffix(1);
        if (line > 0)
            excerpt += ' ';
        excerpt += current;
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    // Lines joined can bring a token with a blank in it back together.
    replace_all(excerpt, token.reveal(), "[redacted]");
    return excerpt;
}

Result<Child> spawn_game_child(const ProcessSpec& command) { return spawn_process(command); }

// An error with a system number uses the system's text; otherwise the error's own message follows
// the same prefix.
tl::expected<Child, LaunchError> spawn_error_message(Result<Child> started)
{
    if (started)
        return *started;
    if (started.error().os_code != 0)
        return start_failure(started.error().os_code);
    return launch_fail(fmt::format("Could not start Game: {}", started.error().message));
}

LaunchResult launch_game(App& app, const Secret& token)
{
    // The notice is sent when no tool is set or the tool is "wine"; the launch goes on either way.
    auto tool = setting_string(app, "compat_tool");
    if (!tool || *tool == "wine")
        emit_notification(app, kWineNoticeText, NotificationLevel::Info);

    const fs::path game = game_dir(app);
    if (auto missing = game::sync_payload_files(app, game); !missing.empty())
        return launch_fail(
            fmt::format("Install Corrupted! {} missing. Use Settings \u2192 Get files from the official launcher.",
                fmt::join(missing, ", ")));

    const fs::path patcher = game / kPatcherName;
    if (!is_regular(patcher))
        return launch_fail(std::string(kNoPatcherText));

    if (auto ready = prepare_game_executable(game); !ready)
        return tl::unexpected(ready.error());

    if (setting_bool(app, "autorun_steam", true) && !is_steam_running())
        start_steam_and_wait();

    // The patcher may echo its arguments, the session token among them: the log is the player's
    // alone. A new file each run, so whoever opened an older, wider one reads none of this run.
    const fs::path log_path = launcher_data_dir(app) / kLaunchLogName;
    // A missing log (first run) is fine. Unlinking first lets O_EXCL create a new inode, and
    // O_NOFOLLOW refuses a link placed at the name.
    if (::unlink(log_path.c_str()) != 0 && errno != ENOENT)
        return start_failure(errno);
    Fd out(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0)
        return start_failure(errno);
    // F_DUPFD_CLOEXEC with a minimum of 3 gives a second descriptor that cannot be 0, 1 or 2, with
    // close-on-exec like the first.
    Fd err(::fcntl(out.get(), F_DUPFD_CLOEXEC, 3));
    if (err.get() < 0)
        return start_failure(errno);

    auto command = compat::build_game_command(app, patcher.native(), game);
    if (!command)
        return tl::unexpected(command.error());
    for (std::string_view arg : kPatcherArgs)
        command->args.emplace_back(arg);
    command->args.push_back(token.reveal());
    command->inherit_stdin = true;
    // Two descriptors of one open file: both streams write at its one position.
    command->out = ProcessSpec::Output::Descriptor;
    command->out_descriptor = out.get();
    command->err = ProcessSpec::Output::Descriptor;
    command->err_descriptor = err.get();

    auto child = spawn_error_message(spawn_game_child(*command));
    // The launcher's copies are closed whether or not the spawn worked.
    out.reset();
    err.reset();
    if (!child)
        return tl::unexpected(child.error());

    auto code = wait_exit_code(child->pid);
    if (!code)
        return start_failure(code.error().os_code);
    // The log is read only for a nonzero exit; an unreadable log quotes nothing. Nonzero codes are
    // still returned as a success value.
    if (*code != 0) {
        auto text = read_whole_file(log_path);
        log::warn(log::kLaunch, "game exited with {}: {}", *code, log_excerpt(text.value_or(std::string()), token));
    }
    return *code;
}

CommandResult game_launch(App& app, AppState& state, MusicState& music, const RefreshLauncherState& refresh)
{
    // Without the lease nothing else runs; its error is returned as it is.
    auto lease = ensure_idle(state);
    if (!lease)
        return tl::unexpected(lease.error());

    // Copied once: signing out meanwhile does not reach a running launch.
    std::optional<Secret> token;
    {
        auto guard = state.lock();
        token = guard->session_token;
    }
    if (!token) {
        lease->release();
        return tl::unexpected(CommandError::message(std::string(kSignInFirstText)));
    }

    // Staging's outcome is not checked; the launch goes on regardless.
    payload::try_stage_official_payload(app);

    const fs::path game = game_dir(app);
    if (update_check_due(game, realtime_now())) {
        emit_play_button_status(app, LauncherState::Updating);
        auto checked = game::game_file_worker(app, game::kCheckingUpdatesLabel);
        // A paused check answers 0 as a success, with a notification instead of an error, and
        // never launches.
        if (!checked && checked.error().kind() == game::GameError::Kind::Paused) {
            lease->release();
            emit_notification(app, kUpdateCheckStoppedText, NotificationLevel::Info);
            if (refresh)
                refresh(app);
            return ojson(0);
        }
        if (!checked) {
            log::warn(log::kCore, "game update check failed, launching anyway: {}", checked.error().text());
            // The next check falls due a week from now.
            game::touch_depot_marker(game);
        }
    }

    emit_play_button_status(app, LauncherState::Playing);
    // The destructor resumes the music if launch_game throws. On the normal path it is resumed
    // explicitly before the lease is released and the state refreshed.
    MusicPause music_pause(app, music);
    LaunchResult result = launch_game(app, *token);
    music_pause.resume();
    lease->release();
    if (refresh)
        refresh(app);
    if (!result) {
        const std::string text = result.error().text();
        emit_notification(app, text, NotificationLevel::Error);
        return tl::unexpected(CommandError::message(text));
    }
    return ojson(*result);
}

void register_launch_commands(Dispatcher& dispatcher, RefreshLauncherState refresh)
{
    // refresh is moved into the body, so the dispatcher keeps it for every call.
    dispatcher.set_body("game_launch", [refresh = std::move(refresh)](CommandInput& input) -> CommandResult {
        // The wiring registers both at start; a bare test app gets fresh ones.
        auto& states = input.app.states();
        states.manage(std::make_shared<AppState>());
        states.manage(std::make_shared<MusicState>());
        return game_launch(input.app, *states.get<AppState>(), *states.get<MusicState>(), refresh);
    });
}

} // namespace kelvane::launch
