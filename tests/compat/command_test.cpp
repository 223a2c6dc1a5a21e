/*
 * Checks `build_tool_command` against a table of cases, then the texts of its errors, then how
 * settings read from the store feed it. Each row gets a fresh temporary tree: fake Proton builds
 * with various manifests, one installed runtime, fake tool programs, and a game folder. The row's
 * settings, scan, inherited WINEDLLOVERRIDES and working folder are set up, the command is built,
 * and then either the error or the whole command is compared. The command's fields are the
 * program, arguments, environment to set and unset, working folder, outputs and log lines. Paths
 * in rows hold a placeholder that `fill` turns into the row's temporary folder.
 */
#include "compat_fixture.hpp"
#include "kelvane/compat/command.hpp"
#include "kelvane/compat/env.hpp"
#include "kelvane/core/headless_app.hpp"

namespace kelvane::compat {
namespace {

    using namespace testing;
    using Kind = LaunchError::Kind;
    using Env = std::vector<std::pair<std::string, std::string>>;

    // {T} is the test's temporary folder.
    const std::string kCommon = "{T}/lib/steamapps/common";
    // A build with no toolmanifest.vdf, so no runtime is asked for.
    const std::string P9 = kCommon + "/Proton 9.0/proton";
    const std::string PRT = kCommon + "/Proton RT/proton"; // asks for the installed runtime
    const std::string PMISS = kCommon + "/Proton Missing/proton"; // asks for a runtime not installed
    const std::string PNAME = kCommon + "/Proton Named/proton"; // asks for a name, not an app id
    const std::string PEMPTY = kCommon + "/Proton Empty/proton"; // asks for ""
    // The runtime's entry point: `add_runtime` creates it, and the test registers it in every scan
    // under the app id that Proton RT's manifest asks for.
    const std::string RT = kCommon + "/SteamLinuxRuntime_sniper/_v2-entry-point";
    const std::string G = "{T}/game";
    // Default expected working folder: the folder holding EXE.
    const std::string EXE_DIR = G + "/Quarrion/Binaries/Win64";
    const std::string EXE = EXE_DIR + "/KelvanePatcher.exe";
    const std::string PFX = G + "/compatdata/pfx";
    // Environment expected for plain Wine, in this exact order, because whole vectors are
    // compared.
    const Env kWineEnv = { { "WINEPREFIX", PFX }, { "WINEDEBUG", "-all" }, { "WINEDLLOVERRIDES", "winedbg.exe=d" } };
    // Same as the Wine set but without WINEDEBUG.
    const Env kCustomEnv = { { "WINEPREFIX", PFX }, { "WINEDLLOVERRIDES", "winedbg.exe=d" } };
    // Steam variables every Proton command is expected to end with. The client path is the scan's
    // Steam root, and the data path is the parent of the Wine prefix.
    const Env kProtonEnv = {
        { "STEAM_COMPAT_CLIENT_INSTALL_PATH", "{T}/lib" },
        { "STEAM_COMPAT_DATA_PATH", G + "/compatdata" },
        { "STEAM_COMPAT_APP_ID", "480" },
        { "SteamAppId", "480" },
        { "SteamGameId", "480" },
    };
    // Expected Proton environment: WINEDLLOVERRIDES first, then the five Steam variables in order.
    // For example, with_overrides("winedbg.exe=d") gives six pairs with the overrides at index 0.
    Env with_overrides(const std::string& value)
    {
        Env env = { { "WINEDLLOVERRIDES", value } };
        env.insert(env.end(), kProtonEnv.begin(), kProtonEnv.end());
        return env;
    }

    // Replaces every "{T}" with the test folder, searching from the start again after each
    // replacement. For example, "{T}/game" with folder /tmp/k becomes "/tmp/k/game".
    std::string fill(std::string text, const fs::path& t)
    {
        for (auto at = text.find("{T}"); at != std::string::npos; at = text.find("{T}"))
            text.replace(at, 3, t.string());
        return text;
    }

    // One case. Defaults mean the Steam root and Wine are found, the verb is Game, the program is
    // EXE and the expected working folder is EXE_DIR. Designated initializers therefore name only
    // what differs. Rows that expect an error leave the other expected fields empty.
    struct Row {
        std::string name = {};
        CompatSettings settings = {};
        std::vector<std::string> scan_proton = {};
        bool scan_steam = true;
        bool scan_wine = true;
        ToolVerb verb = ToolVerb::Game;
        std::optional<std::string> inherited_overrides = {}; // WINEDLLOVERRIDES of the launcher
        // Path handed to the builder after filling; the working-folder rows use empty, "/" and
        // bare names here.
        std::string program = EXE;
        // Expected:
        std::optional<LaunchError> error = {};
        // Compared after filling, like the arguments, environment values and working folder.
        std::string exp_program = {};
        std::vector<std::string> exp_args = {};
        Env exp_env = {};
        std::string exp_cwd = EXE_DIR;
        // Each line must appear in the log. The total count of "runtime" in the log must also
        // equal the number of these lines.
        std::vector<std::string> exp_logs = {}; // "[target][LEVEL] message"
    };

    // Positional order is compat_tool, proton_path, compat_custom_cmd, wine_path. Each helper sets
    // one of them, so `wine_at` leaves the tool unset and gets the default, which the rows show is
    // Wine.
    CompatSettings tool(std::string name) { return CompatSettings { std::move(name), {}, {}, {} }; }
    CompatSettings proton_at(std::string p) { return CompatSettings { "proton", std::move(p), {}, {} }; }
    CompatSettings custom(std::string p) { return CompatSettings { "custom", {}, std::move(p), {} }; }
    CompatSettings wine_at(std::string w) { return CompatSettings { {}, {}, {}, std::move(w) }; }

    // Expected prefix of the log line; rows append the runtime entry point.
    const std::string kRuntimeInfo = "[kelvane_launcher_lib::launch][INFO] running through the runtime this proton build asks for: ";
    // Expected warning when a manifest's app id is not among the scan's runtimes. Only the Proton
    // RT id is registered there.
    std::string missing_runtime(const std::string& p) { return "[kelvane_launcher_lib::compat][WARN] " + p + " wants runtime 1070560, which is not installed; running it directly"; }

    // In Proton rows, the Game verb uses waitforexitandrun and adds conhost.exe=d before
    // winedbg.exe=d, while Utility uses runinprefix and adds only winedbg.exe=d. Inherited
    // overrides come first, joined with ";", and their bytes are kept even when not UTF-8. Only
    // the Game verb with an installed runtime runs through RT, with "--" and the Proton path
    // before the verb. Relative paths resolve against {T}/cwd, the working folder during the call.
    const std::vector<Row> kRows = {
        // Wine
        { .name = "wine by default", .settings = {}, .exp_program = "wine", .exp_args = { EXE }, .exp_env = kWineEnv },
        { .name = "wine_path absolute, no wine on PATH", .settings = wine_at("/opt/wine/bin/wine"), .scan_wine = false,
            .exp_program = "/opt/wine/bin/wine", .exp_args = { EXE }, .exp_env = kWineEnv },
        { .name = "wine_path relative is taken against the launcher's folder", .settings = wine_at("bin/wine"), .scan_wine = false,
            .exp_program = "{T}/cwd/bin/wine", .exp_args = { EXE }, .exp_env = kWineEnv },
        { .name = "wine_path bare name is left to PATH", .settings = wine_at("wine-staging"), .scan_wine = false,
            .exp_program = "wine-staging", .exp_args = { EXE }, .exp_env = kWineEnv },
        { .name = "wine extends inherited overrides, utility verb too", .settings = {}, .verb = ToolVerb::Utility,
            .inherited_overrides = "mscoree,mshtml=", .exp_program = "wine", .exp_args = { EXE },
            .exp_env = { { "WINEPREFIX", PFX }, { "WINEDEBUG", "-all" }, { "WINEDLLOVERRIDES", "mscoree,mshtml=;winedbg.exe=d" } } },
        { .name = "wine keeps inherited overrides that are not UTF-8", .settings = {}, .inherited_overrides = "d3d\xe9=n,b",
            .exp_program = "wine", .exp_args = { EXE },
            .exp_env = { { "WINEPREFIX", PFX }, { "WINEDEBUG", "-all" }, { "WINEDLLOVERRIDES", "d3d\xe9=n,b;winedbg.exe=d" } } },
        { .name = "no wine", .settings = {}, .scan_wine = false, .error = LaunchError::wine_not_installed() },
        { .name = "wine_path exactly wine, no wine", .settings = wine_at("wine"), .scan_wine = false, .error = LaunchError::wine_not_installed() },
        { .name = "capital-P Proton means Wine", .settings = tool("Proton"), .scan_proton = { P9 }, .scan_wine = false,
            .error = LaunchError::wine_not_installed() },
        // Proton
        { .name = "proton direct, game verb", .settings = tool("proton"), .scan_proton = { P9 }, .exp_program = P9,
            .exp_args = { "waitforexitandrun", EXE }, .exp_env = with_overrides("conhost.exe=d;winedbg.exe=d") },
        { .name = "proton direct, utility verb", .settings = tool("proton"), .scan_proton = { P9 }, .verb = ToolVerb::Utility,
            .exp_program = P9, .exp_args = { "runinprefix", EXE }, .exp_env = with_overrides("winedbg.exe=d") },
        { .name = "proton in its runtime, game verb", .settings = proton_at(PRT), .scan_proton = { P9, PRT }, .exp_program = RT,
            .exp_args = { "--", PRT, "waitforexitandrun", EXE }, .exp_env = with_overrides("conhost.exe=d;winedbg.exe=d"), .exp_logs = { kRuntimeInfo + RT } },
        { .name = "utility verb never enters the runtime", .settings = proton_at(PRT), .scan_proton = { PRT }, .verb = ToolVerb::Utility,
            .exp_program = PRT, .exp_args = { "runinprefix", EXE }, .exp_env = with_overrides("winedbg.exe=d") },
        { .name = "runtime not installed, game verb", .settings = proton_at(PMISS), .scan_proton = { PMISS }, .exp_program = PMISS,
            .exp_args = { "waitforexitandrun", EXE }, .exp_env = with_overrides("conhost.exe=d;winedbg.exe=d"), .exp_logs = { missing_runtime(PMISS) } },
        { .name = "runtime not installed, utility verb", .settings = proton_at(PMISS), .scan_proton = { PMISS }, .verb = ToolVerb::Utility,
            .exp_program = PMISS, .exp_args = { "runinprefix", EXE }, .exp_env = with_overrides("winedbg.exe=d"), .exp_logs = { missing_runtime(PMISS) } },
        { .name = "manifest value that is a name", .settings = proton_at(PNAME), .scan_proton = { PNAME }, .exp_program = PNAME,
            .exp_args = { "waitforexitandrun", EXE }, .exp_env = with_overrides("conhost.exe=d;winedbg.exe=d") },
        { .name = "manifest value that is empty", .settings = proton_at(PEMPTY), .scan_proton = { PEMPTY }, .exp_program = PEMPTY,
            .exp_args = { "waitforexitandrun", EXE }, .exp_env = with_overrides("conhost.exe=d;winedbg.exe=d") },
        { .name = "inherited overrides are extended", .settings = tool("proton"), .scan_proton = { P9 }, .inherited_overrides = "winemenubuilder.exe=d",
            .exp_program = P9, .exp_args = { "waitforexitandrun", EXE }, .exp_env = with_overrides("winemenubuilder.exe=d;conhost.exe=d;winedbg.exe=d") },
        { .name = "empty inherited overrides", .settings = tool("proton"), .scan_proton = { P9 }, .inherited_overrides = "",
            .exp_program = P9, .exp_args = { "waitforexitandrun", EXE }, .exp_env = with_overrides("conhost.exe=d;winedbg.exe=d") },
        { .name = "inherited overrides not UTF-8 keep their bytes", .settings = tool("proton"), .scan_proton = { P9 },
            .inherited_overrides = "\xff=d", .exp_program = P9, .exp_args = { "waitforexitandrun", EXE },
            .exp_env = with_overrides("\xff=d;conhost.exe=d;winedbg.exe=d") },
        { .name = "utility verb extends inherited overrides", .settings = tool("proton"), .scan_proton = { P9 }, .verb = ToolVerb::Utility,
            .inherited_overrides = "winemenubuilder.exe=d", .exp_program = P9, .exp_args = { "runinprefix", EXE },
            .exp_env = with_overrides("winemenubuilder.exe=d;winedbg.exe=d") },
        { .name = "proton_path of a deleted build falls back to the first build", .settings = proton_at("{T}/gone/proton"),
            .scan_proton = { P9, PNAME }, .exp_program = P9, .exp_args = { "waitforexitandrun", EXE }, .exp_env = with_overrides("conhost.exe=d;winedbg.exe=d") },
        { .name = "proton_path outside the scan", .settings = proton_at(P9), .scan_proton = {}, .exp_program = P9,
            .exp_args = { "waitforexitandrun", EXE }, .exp_env = with_overrides("conhost.exe=d;winedbg.exe=d") },
        { .name = "proton_path relative is taken against the launcher's folder", .settings = proton_at("rel/proton"), .scan_proton = { P9 },
            .exp_program = "{T}/cwd/rel/proton", .exp_args = { "waitforexitandrun", EXE }, .exp_env = with_overrides("conhost.exe=d;winedbg.exe=d") },
        { .name = "no build is reported before no Steam", .settings = tool("proton"), .scan_proton = {}, .scan_steam = false,
            .error = LaunchError::proton_not_found() },
        { .name = "no Steam root", .settings = tool("proton"), .scan_proton = { P9 }, .scan_steam = false,
            .error = LaunchError::other("Steam installation not found.") },
        // Custom tool
        { .name = "custom tool", .settings = custom("{T}/tools/wrap"), .exp_program = "{T}/tools/wrap", .exp_args = { EXE },
            .exp_env = kCustomEnv },
        { .name = "custom tool with blanks is one program", .settings = custom("{T}/tools/my wrap --flag"),
            .exp_program = "{T}/tools/my wrap --flag", .exp_args = { EXE }, .exp_env = kCustomEnv },
        { .name = "custom tool relative is taken against the launcher's folder", .settings = custom("tools/wrap"),
            .exp_program = "{T}/cwd/tools/wrap", .exp_args = { EXE }, .exp_env = kCustomEnv },
        { .name = "custom tool extends inherited overrides", .settings = custom("{T}/tools/wrap"), .verb = ToolVerb::Utility,
            .inherited_overrides = "winemenubuilder.exe=d", .exp_program = "{T}/tools/wrap", .exp_args = { EXE },
            .exp_env = { { "WINEPREFIX", PFX }, { "WINEDLLOVERRIDES", "winemenubuilder.exe=d;winedbg.exe=d" } } },
        { .name = "custom tool only on PATH", .settings = custom("wrap-on-path"), .error = LaunchError::custom_tool_not_found() },
        { .name = "custom tool unset", .settings = tool("custom"), .error = LaunchError::custom_tool_not_found() },
        { .name = "custom tool is a folder", .settings = custom("{T}/tools"), .error = LaunchError::custom_tool_not_found() },
        // Working folder
        { .name = "empty program path runs in the game folder", .settings = {}, .program = "", .exp_program = "wine", .exp_args = { "" },
            .exp_env = kWineEnv, .exp_cwd = G },
        { .name = "root program path runs in the game folder", .settings = {}, .program = "/", .exp_program = "wine", .exp_args = { "/" },
            .exp_env = kWineEnv, .exp_cwd = G },
        { .name = "bare program name runs in the game folder", .settings = {}, .program = "Setup.exe", .exp_program = "wine",
            .exp_args = { "Setup.exe" }, .exp_env = kWineEnv, .exp_cwd = G },
    };

    TEST(ToolCommandTable, CommandOrErrorPerToolVerbSettingsAndScan)
    {
        // Each row builds its own folder, environment and log, so nothing carries over from one
        // row to the next.
        for (const Row& row : kRows) {
            SCOPED_TRACE(row.name);
            TempDir t("kelvane-cmd");
            const fs::path lib = make_library(t / "lib");
            add_proton(lib, "Proton 9.0");
            // This manifest asks for the same id that `add_runtime` installs below, so this build
            // has a runtime.
            add_proton(lib, "Proton RT", tool_manifest("1628350"));
            // Asks for an id no runtime is registered under, which gives the missing_runtime
            // warning.
            add_proton(lib, "Proton Missing", tool_manifest("1070560"));
            add_proton(lib, "Proton Named", tool_manifest("sniper"));
            // Hand-written manifest whose require_tool_appid is empty.
            add_proton(lib, "Proton Empty", "\"manifest\"\n{\n  \"require_tool_appid\" \"\"\n}\n");
            add_runtime(lib, "SteamLinuxRuntime_sniper", "1628350");
            // Targets of the relative proton_path and custom tool rows, placed under the folder
            // the call runs in.
            install_fake(t / "cwd/rel/proton");
            install_fake(t / "cwd/tools/wrap");
            install_fake(t / "tools/wrap");
            install_fake(t / "tools/my wrap --flag");
            // Reachable only through PATH. The "custom tool only on PATH" row expects it to be
            // rejected.
            install_fake(t / "pathbin/wrap-on-path");
            const fs::path game = t / "game";
            make_dir(game);

            EnvScope env;
            // PATH holds only pathbin, so the one program it can find is wrap-on-path.
            env.set("PATH", (t / "pathbin").string());
            // Unset when the row gives none, so the expected overrides never depend on the test
            // machine. An empty value is a separate row.
            if (row.inherited_overrides)
                env.set("WINEDLLOVERRIDES", *row.inherited_overrides);
            else
                env.unset("WINEDLLOVERRIDES");
            const fs::path old_cwd = fs::current_path();
            // Relative wine_path, proton_path and custom paths resolve against this folder. It is
            // restored straight after the call, before any assertion can end the row early.
            fs::current_path(t / "cwd");
            // A fresh log per row, so `count` sees only this row's lines.
            LogCapture log(t / "log.txt");

            CompatSettings settings = row.settings;
            // Only the fields the row sets are filled; unset optionals stay empty.
            for (auto* field : { &settings.compat_tool, &settings.proton_path, &settings.compat_custom_cmd, &settings.wine_path })
                if (*field)
                    **field = fill(**field, t.path());
            CompatScan scan;
            for (const auto& p : row.scan_proton)
                scan.proton.push_back(fill(p, t.path()));
            // Without a Steam root, the rows expect "no Steam root", or the missing build when the
            // scan is also empty.
            if (row.scan_steam)
                scan.steam_root = (t / "lib").string();
            // Registered in every row, so whether a runtime is used depends only on the build's
            // manifest.
            scan.runtimes["1628350"] = fill(RT, t.path());
            scan.wine = row.scan_wine;
            // The prefix is already prepared for the build the row expects, so no preparation runs.
            if (row.settings.compat_tool == "proton" && !row.error) {
                // In runtime rows the program is RT and the Proton path is the argument after
                // "--". For example, {"--", PRT, "waitforexitandrun", EXE} gives PRT.
                const std::string p = fill(row.exp_program == RT ? row.exp_args[1] : row.exp_program, t.path());
                make_file(game / "compatdata/.kelvane_proton", proton_build_id(p));
            }

            ToolCommand command = build_tool_command(settings, scan, fill(row.program, t.path()), game, row.verb);
            fs::current_path(old_cwd);

            if (row.error) {
                ASSERT_FALSE(command.has_value());
                EXPECT_EQ(command.error(), *row.error);
                // Nothing but an empty compatdata folder is left behind.
                EXPECT_EQ(std::distance(fs::directory_iterator(game), fs::directory_iterator()), 1);
                EXPECT_TRUE(fs::is_empty(game / "compatdata"));
                continue;
            }
            // On failure, prints the error text that was returned instead of a command.
            ASSERT_TRUE(command.has_value()) << command.error().text();
            EXPECT_EQ(command->program, fill(row.exp_program, t.path()));
            std::vector<std::string> args;
            for (const auto& a : row.exp_args)
                args.push_back(fill(a, t.path()));
            EXPECT_EQ(command->args, args);
            Env expected_env;
            for (const auto& [k, v] : row.exp_env)
                expected_env.emplace_back(k, fill(v, t.path()));
            // Compared as ordered pairs, so both order and values must match the row.
            EXPECT_EQ(command->set_env, expected_env);
            // Every command unsets the bundle variables, in the order of kBundleEnvVars.
            EXPECT_EQ(command->unset_env, std::vector<std::string>(kBundleEnvVars.begin(), kBundleEnvVars.end()));
            EXPECT_EQ(command->cwd, std::optional(fs::path(fill(row.exp_cwd, t.path()))));
            EXPECT_EQ(command->out, ProcessSpec::Output::Inherit);
            EXPECT_EQ(command->err, ProcessSpec::Output::Inherit);
            EXPECT_FALSE(command->new_process_group);
            for (const auto& line : row.exp_logs)
                EXPECT_NE(log.text().find(fill(line, t.path())), std::string::npos) << line;
            // Each expected line contains "runtime" once, so any further runtime message, or a
            // missing one, changes this count.
            EXPECT_EQ(log.count("runtime"), static_cast<int>(row.exp_logs.size())) << log.text();
            // The marker written before the call matches the expected build, so preparation must
            // not run.
            EXPECT_EQ(log.count("preparing the wine prefix"), 0);
        }
    }

    TEST(ToolCommandErrors, TextsThePlayerSees)
    {
        // Wording shown to the player, checked verbatim; `other` passes its text through
        // unchanged.
        EXPECT_EQ(LaunchError::wine_not_installed().text(),
            "Wine is not installed. Install wine (and wine-mono), or choose another compatibility tool in Settings.");
        EXPECT_EQ(LaunchError::proton_not_found().text(), "Proton not found. Pick a Proton version in Settings (install one via Steam).");
        EXPECT_EQ(LaunchError::custom_tool_not_found().text(), "Custom compatibility tool not found. Check the path in Settings.");
        EXPECT_EQ(LaunchError::other("Could not start Game: x").text(), "Could not start Game: x");
    }

    // The values in storage.json have extra blanks, a blank-only wine_path and a number where a
    // path is expected. The reads must trim the first two and treat the last two as unset.
    TEST(ToolCommandSettings, StoreValuesAreTrimmedAndTheSteamTreeIsScannedFresh)
    {
        FakeHome home;
        home.env().set("PATH", (home.home() / "bin").string());
        home.env().unset("WINEDLLOVERRIDES");
        // The Steam tree sits at the home's default location, and the command built from the app
        // finds it there.
        const fs::path root = make_library(home.home() / ".local/share/Steam");
        const std::string p8 = add_proton(root, "Proton 8.0").string();
        make_file(home.app_data() / "storage.json",
            json { { "compat_tool", " proton " }, { "proton_path", "\t" + p8 + " " }, { "wine_path", "   " }, { "compat_custom_cmd", 5 } }.dump());
        HeadlessApp app(home.app_data());

        const CompatSettings read = CompatSettings::read(app);
        EXPECT_EQ(read.compat_tool, "proton");
        EXPECT_EQ(read.proton_path, p8);
        EXPECT_EQ(read.wine_path, std::nullopt);
        EXPECT_EQ(read.compat_custom_cmd, std::nullopt);

        // A build added after the first command is seen by the next one: no cached scan.
        const fs::path game = home.home() / "game";
        make_file(game / "compatdata/.kelvane_proton", proton_build_id(p8));
        // This overload reads the settings and scans the tree itself. The marker above matches p8,
        // so the command is expected to run it directly.
        ToolCommand first = build_tool_command(app, (game / "x.exe").string(), game, ToolVerb::Utility);
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->program, p8);
        const std::pair<std::string, std::string> client { "STEAM_COMPAT_CLIENT_INSTALL_PATH", root.string() };
        // The client install path must be the Steam root found by the scan.
        EXPECT_NE(std::find(first->set_env.begin(), first->set_env.end(), client), first->set_env.end());

        // With proton_path cleared, the choice falls to the scan, which now also holds the build
        // added on the next line. The marker is rewritten for that build, and the command must
        // pick it.
        set_setting(app, "proton_path", json(""));
        const std::string p9 = add_proton(root, "Proton 9.0").string();
        make_file(game / "compatdata/.kelvane_proton", proton_build_id(p9));
        ToolCommand second = build_tool_command(app, (game / "x.exe").string(), game, ToolVerb::Utility);
        ASSERT_TRUE(second.has_value());
        EXPECT_EQ(second->program, p9);
    }

} // namespace
} // namespace kelvane::compat
