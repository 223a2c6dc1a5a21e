#include "kelvane/compat/command.hpp"
#include "kelvane/compat/env.hpp"
#include "kelvane/core/log.hpp"
#include "kelvane/core/settings.hpp"
#include "seams.hpp"
#include "text.hpp"
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

namespace kelvane::compat {

namespace fs = std::filesystem;
using namespace detail;

namespace {

    constexpr std::string_view kSteamAppId = "480";

    // A relative path is taken against the launcher's working folder now, before the command
    // changes folder, so the file that was checked is the file that runs.
    std::string absolute_text(const std::string& p)
    {
        if (p.empty() || p.front() == '/')
            return p;
        std::error_code ec;
        fs::path cwd = fs::current_path(ec);
        if (ec)
            return p;
        return (cwd / p).native();
    }

    void set_proton_env(ProcessSpec& spec, const std::string& steam_root, const PrefixPaths& paths)
    {
        spec.set_env.emplace_back("STEAM_COMPAT_CLIENT_INSTALL_PATH", steam_root);
        spec.set_env.emplace_back("STEAM_COMPAT_DATA_PATH", paths.compatdata.native());
        spec.set_env.emplace_back("STEAM_COMPAT_APP_ID", kSteamAppId);
        spec.set_env.emplace_back("SteamAppId", kSteamAppId);
        spec.set_env.emplace_back("SteamGameId", kSteamAppId);
    }

    std::string_view first_line(std::string_view text)
    {
        std::size_t nl = text.find('\n');
        if (nl == std::string_view::npos)
            return text;
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        return line;
    }

    // Puts the last stash back into a freshly built prefix; whatever stays behind is logged, never
    // removed.
    void restore_stashes(const PrefixPaths& paths, bool built)
    {
        std::vector<fs::path> pending;
        for (const fs::path& s : { paths.second_stash, paths.stash })
            if (exists_no_follow(s))
                pending.push_back(s);
        if (pending.empty())
            return;
        // The newest stash holds the settings the player last used.
        if (built && !exists_no_follow(paths.settings)) {
            std::error_code ec;
            fs::create_directories(paths.settings.parent_path(), ec);
            if (!ec && ::rename(pending.front().c_str(), paths.settings.c_str()) == 0)
                pending.erase(pending.begin());
        }
        for (const fs::path& s : pending)
            log::warn(log::kLaunch, "game settings kept at {} until the prefix rebuilds", path_text(s));
    }

    // Keeps the prefix in step with the build P: rebuilds it when another build prepared it, and
    // lets Proton prepare it whenever the marker does not name this exact build.
    void prepare_prefix(const std::string& proton, const std::string& steam_root, const PrefixPaths& paths, std::string_view program)
    {
        // Every use of the prefix holds the busy mark, so no save of the marker is under way.
        remove_stale_temporaries(paths.marker);
        const std::string build_id = proton_build_id(proton);
        const std::string marker = read_utf8_file(paths.marker).value_or("");
        if (marker == build_id)
            return;

        bool prefix_kept = false;
        if (!marker.empty() && first_line(marker) != proton) {
            log::info(log::kLaunch, "compatibility tool changed build, rebuilding the wine prefix");
            if (exists_no_follow(paths.settings)) {
                // Never overwrite an earlier stash, and never delete settings we could not move.
                const fs::path* target = nullptr;
                if (!exists_no_follow(paths.stash))
                    target = &paths.stash;
                else if (!exists_no_follow(paths.second_stash))
                    target = &paths.second_stash;
                if (!target) {
                    prefix_kept = true;
                    log::warn(log::kLaunch, "could not set the game settings aside, keeping the old wine prefix this time: {} and {} are taken",
                        path_text(paths.stash), path_text(paths.second_stash));
                } else if (::rename(paths.settings.c_str(), target->c_str()) != 0) {
                    prefix_kept = true;
                    log::warn(log::kLaunch, "could not set the game settings aside, keeping the old wine prefix this time: {}", os_error_text(errno));
                } else if (target == &paths.second_stash) {
                    log::info(log::kLaunch, "an earlier settings stash is still at {}; the current game settings went to {}",
                        path_text(paths.stash), path_text(paths.second_stash));
                }
            }
            if (!prefix_kept) {
                std::error_code ec;
                fs::remove_all(paths.compatdata, ec);
                fs::create_directories(paths.compatdata, ec);
            }
        }

        ProcessSpec prep;
        prep.program = proton;
        prep.args = { "waitforexitandrun", std::string(program) };
        set_proton_env(prep, steam_root, paths);
        prep.out = ProcessSpec::Output::Null;
        prep.err = ProcessSpec::Output::Null;
        scrub_bundle_env(prep);
        log::info(log::kLaunch, "preparing the wine prefix for a new compatibility tool build");
        if (auto child = spawn_process(prep))
            wait_child(child->pid);

        const bool built = regular_file_at(paths.system_reg) && regular_file_at(paths.tracked_files);
        if (!built)
            log::warn(log::kLaunch, "the wine prefix was not built; will retry next launch");
        else if (!prefix_kept)
            (void)write_file_atomic(paths.marker, build_id);
        // With the old prefix kept the marker stays on the old build, so the rebuild is tried again.
        restore_stashes(paths, built);
    }

    // The Steam app id in the build's toolmanifest.vdf under "require_tool_appid", when it is a
    // plain run of digits.
    std::optional<std::string> required_runtime(const std::string& proton)
    {
        auto folder = parent_of(proton);
        if (!folder || folder->empty())
            return std::nullopt;
        auto text = read_utf8_file(*folder / "toolmanifest.vdf");
        if (!text)
            return std::nullopt;
        constexpr std::string_view key = "\"require_tool_appid\"";
        std::size_t at = text->find(key);
        if (at == std::string::npos)
            return std::nullopt;
        std::string_view section = std::string_view(*text).substr(at + key.size());
        section = section.substr(0, section.find(key));
        std::size_t open = section.find('"');
        if (open == std::string_view::npos)
            return std::nullopt;
        std::string_view quoted = section.substr(open + 1);
        std::string value = trim_unicode(quoted.substr(0, quoted.find('"')));
        if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        return value;
    }

    // Wine answers a crash by starting its debugger, after which the crashed program may end with
    // code 0 when its output goes to a pipe or a file: the crash would pass for success.
    constexpr std::string_view kNoCrashDebugger = "winedbg.exe=d";

    // The player's own overrides, byte for byte, then `ours`; an unset or empty value gives `ours`
    // alone. Wine reads the value as bytes, so one that is not UTF-8 is still the player's.
    std::pair<std::string, std::string> dll_overrides(std::string_view ours)
    {
        const char* v = std::getenv("WINEDLLOVERRIDES");
        if (!v || !*v)
            return { "WINEDLLOVERRIDES", std::string(ours) };
        return { "WINEDLLOVERRIDES", fmt::format("{};{}", v, ours) };
    }

    ToolCommand build_proton(const CompatSettings& settings, const CompatScan& scan, std::string_view program,
        const PrefixPaths& paths, ToolVerb verb)
    {
        auto proton = resolve_proton(settings, scan.proton);
        if (!proton)
            return tl::unexpected(LaunchError::proton_not_found());
        if (!scan.steam_root)
            return tl::unexpected(LaunchError::other(kSteamNotFoundText));

        prepare_prefix(*proton, *scan.steam_root, paths, program);

        ProcessSpec spec;
        spec.program = *proton;
        if (auto app_id = required_runtime(*proton)) {
            auto runtime = scan.runtimes.find(*app_id);
            if (runtime == scan.runtimes.end()) {
                log::warn(log::kCompat, "{} wants runtime {}, which is not installed; running it directly", *proton, *app_id);
            } else if (verb == ToolVerb::Game) {
                log::info(log::kLaunch, "running through the runtime this proton build asks for: {}", runtime->second);
                spec.program = runtime->second;
                spec.args = { "--", *proton };
            }
        }
        spec.args.emplace_back(proton_verb(verb));
        spec.args.emplace_back(program);
        // Proton hands the variable on to Wine together with its own overrides.
        spec.set_env.push_back(
            dll_overrides(verb == ToolVerb::Game ? "conhost.exe=d;winedbg.exe=d" : kNoCrashDebugger));
        set_proton_env(spec, *scan.steam_root, paths);
        return spec;
    }

    std::string wine_program(const CompatSettings& settings)
    {
        std::string w = settings.wine_path.value_or("wine");
        // A bare name is looked up on PATH when the command starts; anything with a "/" is a path.
        if (w.find('/') != std::string::npos)
            w = absolute_text(w);
        return w;
    }

    // A server that hangs keeps `wineserver -k` waiting for it, and with it the run or the end of a
    // pause that asked: the wait is bounded, then the client and whatever it started are killed.
    void run_wineserver_stop(const std::string& server, const PrefixPaths& paths)
    {
        ProcessSpec spec;
        spec.program = server;
        spec.args = { "-k" };
        spec.set_env.emplace_back("WINEPREFIX", paths.pfx.native());
        spec.out = ProcessSpec::Output::Null;
        spec.err = ProcessSpec::Output::Null;
        spec.new_process_group = true;
        scrub_bundle_env(spec);
        auto child = spawn_process(spec);
        if (!child)
            return;
        detail::wineserver_stop_started(child->pid);
        const std::chrono::milliseconds limit = detail::wineserver_stop_limit();
        if (wait_child_within(child->pid, limit))
            return;
        // Not yet reaped, so the group id is still its own.
        ::kill(-child->pid, SIGKILL);
        // A killed process in an uninterruptible sleep (a hung network disk) is not reaped until
        // the sleep ends, so the wait for it would hold the caller again. Nothing signals its group
        // after the kill, so the id may wait for its reap.
        reap_in_background(child->pid, [server = child->pid] { detail::killed_wineserver_reaping(server); });
        log::warn(log::kCompat, "wineserver -k did not end within {} ms; killed it and went on: {}", limit.count(), server);
    }

    ToolCommand in_own_group(App& app, std::string_view program, const fs::path& game_dir, ToolVerb verb)
    {
        const CompatSettings settings = CompatSettings::read(app);
        ToolCommand command = build_tool_command(settings, scan_compat_tools(), program, game_dir, verb);
        if (!command)
            return command;
        stop_prefix_wineserver(settings, game_dir);
        command->new_process_group = true;
        return command;
    }

} // namespace

std::string_view proton_verb(ToolVerb verb) { return verb == ToolVerb::Game ? "waitforexitandrun" : "runinprefix"; }

std::string LaunchError::text() const
{
    switch (kind_) {
    case Kind::WineNotInstalled:
        return kWineNotInstalledText;
    case Kind::ProtonNotFound:
        return kProtonNotFoundText;
    case Kind::CustomToolNotFound:
        return kCustomToolNotFoundText;
    case Kind::Other:
        break;
    }
    return text_;
}

CompatSettings CompatSettings::read(App& app)
{
    CompatSettings s;
    s.compat_tool = setting_string(app, "compat_tool");
    s.proton_path = setting_string(app, "proton_path");
    s.compat_custom_cmd = setting_string(app, "compat_custom_cmd");
    s.wine_path = setting_string(app, "wine_path");
    return s;
}

PrefixPaths::PrefixPaths(const fs::path& game_dir)
    : compatdata(game_dir / "compatdata")
    , pfx(compatdata / "pfx")
    , marker(compatdata / ".kelvane_proton")
    , system_reg(pfx / "system.reg")
    , tracked_files(compatdata / "tracked_files")
    , settings(pfx / "drive_c/users/steamuser/AppData/Local/Quarrion")
    , stash(compatdata.native() + ".settings-stash")
    , second_stash(compatdata.native() + ".settings-stash.2")
{
}

std::string proton_build_id(const std::string& proton_script)
{
    struct stat st;
    if (::stat(proton_script.c_str(), &st) != 0)
        return proton_script;
    return fmt::format("{}\nSystemTime {{ tv_sec: {}, tv_nsec: {} }}", proton_script, static_cast<long long>(st.st_mtim.tv_sec),
        static_cast<long long>(st.st_mtim.tv_nsec));
}

std::optional<std::string> resolve_proton(const CompatSettings& settings, const std::vector<std::string>& proton)
{
    if (settings.proton_path && regular_file_at(*settings.proton_path))
        return absolute_text(*settings.proton_path);
    if (!proton.empty())
        return proton.front();
    return std::nullopt;
}

std::optional<std::string> resolve_proton(App& app, const std::vector<std::string>& proton)
{
    return resolve_proton(CompatSettings::read(app), proton);
}

ToolCommand build_tool_command(const CompatSettings& settings, const CompatScan& scan, std::string_view program,
    const fs::path& game_dir, ToolVerb verb)
{
    const PrefixPaths paths(game_dir);
    std::error_code ec;
    fs::create_directories(paths.compatdata, ec);

    const std::string tool = settings.compat_tool.value_or("wine");
    ToolCommand command;
    if (tool == "proton") {
        command = build_proton(settings, scan, program, paths, verb);
    } else if (tool == "custom") {
        if (!settings.compat_custom_cmd || !regular_file_at(*settings.compat_custom_cmd))
            return tl::unexpected(LaunchError::custom_tool_not_found());
        ProcessSpec spec;
        spec.program = absolute_text(*settings.compat_custom_cmd);
        spec.args = { std::string(program) };
        spec.set_env.emplace_back("WINEPREFIX", paths.pfx.native());
        spec.set_env.push_back(dll_overrides(kNoCrashDebugger));
        command = std::move(spec);
    } else {
        if (settings.wine_path.value_or("wine") == "wine" && !scan.wine)
            return tl::unexpected(LaunchError::wine_not_installed());
        ProcessSpec spec;
        spec.program = wine_program(settings);
        spec.args = { std::string(program) };
        spec.set_env.emplace_back("WINEPREFIX", paths.pfx.native());
        spec.set_env.emplace_back("WINEDEBUG", "-all");
        spec.set_env.push_back(dll_overrides(kNoCrashDebugger));
        command = std::move(spec);
    }
    if (!command)
        return command;

    scrub_bundle_env(*command);
    auto parent = parent_of(fs::path(program));
    command->cwd = parent && !parent->empty() ? *parent : game_dir;
    command->out = ProcessSpec::Output::Inherit;
    command->err = ProcessSpec::Output::Inherit;
    return command;
}

ToolCommand build_tool_command(App& app, std::string_view program, const fs::path& game_dir, ToolVerb verb)
{
    return build_tool_command(CompatSettings::read(app), scan_compat_tools(), program, game_dir, verb);
}

ToolCommand build_game_command(App& app, std::string_view program, const fs::path& game_dir)
{
    return in_own_group(app, program, game_dir, ToolVerb::Game);
}

ToolCommand build_utility_command(App& app, std::string_view program, const fs::path& game_dir)
{
    return in_own_group(app, program, game_dir, ToolVerb::Utility);
}

void stop_prefix_wineserver(const CompatSettings& settings, const fs::path& game_dir)
{
    const PrefixPaths paths(game_dir);
    if (!regular_file_at(paths.system_reg))
        return;
    const std::string tool = settings.compat_tool.value_or("wine");
    std::string server;
    if (tool == "proton") {
        auto proton = resolve_proton(settings, scan_compat_tools().proton);
        if (!proton)
            return;
        auto folder = parent_of(*proton).value_or(fs::path());
        if (regular_file_at(folder / "files/bin/wineserver"))
            server = (folder / "files/bin/wineserver").native();
        else if (regular_file_at(folder / "dist/bin/wineserver"))
            server = (folder / "dist/bin/wineserver").native();
        else
            return;
    } else if (tool == "custom") {
        return;
    } else {
        auto folder = parent_of(wine_program(settings));
        server = folder && !folder->empty() ? (*folder / "wineserver").native() : std::string("wineserver");
    }
    run_wineserver_stop(server, paths);
}

void stop_prefix_wineserver(App& app, const fs::path& game_dir) { stop_prefix_wineserver(CompatSettings::read(app), game_dir); }

} // namespace kelvane::compat
