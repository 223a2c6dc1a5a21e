/*
 * Tests the scan that finds Steam roots, library folders, Proton builds, Steam runtimes and a
 * `wine` on PATH, then the helpers and cache around it. Each test builds a fake home with the
 * fixture helpers (make_library, add_proton, add_runtime, install_fake), scans it through
 * scan_compat_tools, and compares the result field by field or as JSON. Most tests are case
 * tables. Each case gets a fresh FakeHome, so no tree or environment change carries into the next
 * case. The cache test swaps in its own clock and scan function, so it can step time without
 * sleeping. The last test drives the same scan through the dispatcher's detect_compat_tools
 * command.
 */
#include "compat_fixture.hpp"
#include "kelvane/compat/scan.hpp"
#include "kelvane/core/dispatcher.hpp"
#include "kelvane/core/headless_app.hpp"
#include <pwd.h>
#include <unistd.h>

namespace kelvane::compat {
namespace {

    using namespace testing;

    // Turns a path into a string, so expected values compare directly with the scan's string
    // fields.
    std::string s(const fs::path& p) { return p.string(); }

    // Scans `home` with a system root that does not exist, so the machine's own Steam never counts.
    CompatScan scan_home(const FakeHome& home)
    {
        ScanEnvironment env;
        env.home = home.home();
        // The folder is never created, so it can never hold a steamapps folder.
        env.system_steam_root = home.home() / "no-system-steam";
        return scan_compat_tools(env);
    }

    TEST(ScanSteamTree, AnswersRootsLibrariesBuildsAndRuntimesInOrder)
    {
        FakeHome home;
        const fs::path h = home.home();
        install_fake(h / "bin/wine");
        home.env().set("PATH", s(h / "bin"));

        // One real Steam folder; both ~/.steam links point at it.
        const fs::path real_root = make_library(h / ".local/share/Steam");
        // Both links are made, but the expected answers spell the root only through .steam/steam,
        // so the scan keeps one spelling of a root reached more than once.
        make_dir(h / ".steam");
        fs::create_directory_symlink(real_root, h / ".steam/steam");
        fs::create_directory_symlink(real_root, h / ".steam/root");
        const fs::path lib_a = make_library(h / "Games/SteamLibrary");
        // The vdf names lib_a twice, directly and through this link, yet its Proton 9.0 appears
        // once in the expected list: both entries resolve to one library.
        fs::create_directory_symlink(lib_a, h / "LinkToLibA");
        // Entry "2" points here and entry "4" is relative, so neither adds a library;
        // VdfLibraryLines checks both rules.
        make_dir(h / "NoSteamapps");

        // Entry "1" mixes CRLF and runs of spaces, and entry "0" carries a nested apps block; only
        // each entry's path line matters.
        make_file(real_root / "steamapps/libraryfolders.vdf",
            "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + s(real_root) + "\"\n\t\t\"label\"\t\t\"\"\n"
                + "\t\t\"apps\"\n\t\t{\n\t\t\t\"228980\"\t\t\"1\"\n\t\t}\n\t}\n"
                + "\t\"1\"\r\n\t{\r\n    \"path\"     \"" + s(lib_a) + "\"   \r\n\t}\r\n"
                + "\t\"2\"\n\t{\n\t\t\"path\"\t\t\"" + s(h / "NoSteamapps") + "\"\n\t}\n"
                + "\t\"3\"\n\t{\n\t\t\"path\"\t\t\"" + s(h / "LinkToLibA") + "\"\n\t}\n"
                + "\t\"4\"\n\t{\n\t\t\"path\"\t\t\"Games/SteamLibrary\"\n\t}\n}\n");

        add_proton(real_root, "Proton 8.0");
        add_proton(real_root, "Proton 9.0");
        add_proton(real_root, "Proton - Experimental");
        add_proton(real_root, "proton-tkg");
        add_proton(real_root, "GE-Proton9-1"); // counts only as a custom tool
        make_dir(real_root / "steamapps/common/Proton 7.0"); // no script
        make_file(real_root / "steamapps/common/Proton 6.3"); // a file, not a folder
        add_runtime(real_root, "SteamLinuxRuntime_sniper", "1628350");
        add_proton(lib_a, "Proton 9.0");
        add_runtime(lib_a, "SteamLinuxRuntime_soldier", "1391110", "run");
        install_fake(real_root / "compatibilitytools.d/GE-Proton9-1/proton");
        // Holds no proton script, so it adds nothing to the list.
        make_dir(real_root / "compatibilitytools.d/empty-tool");

        const CompatScan scan = scan_home(home);
        // The common folder is spelled through .steam/steam, the root the scan reports, even
        // though the files were written under .local/share/Steam.
        const fs::path common = h / ".steam/steam/steamapps/common";
        ojson expected = ojson::object();
        expected["supported"] = true;
        expected["wine"] = true;
        // Proton 7.0, Proton 6.3 and the GE-Proton9-1 under steamapps/common are missing. The
        // order shown falls in descending byte order of the full path strings.
        expected["proton"] = {
            s(lib_a / "steamapps/common/Proton 9.0/proton"),
            s(common / "proton-tkg/proton"),
            s(common / "Proton 9.0/proton"),
            s(common / "Proton 8.0/proton"),
            s(common / "Proton - Experimental/proton"),
            s(h / ".steam/root/compatibilitytools.d/GE-Proton9-1/proton"),
        };
        expected["runtimes"] = ojson::object();
        expected["runtimes"]["1391110"] = s(lib_a / "steamapps/common/SteamLinuxRuntime_soldier/run");
        expected["runtimes"]["1628350"] = s(common / "SteamLinuxRuntime_sniper/_v2-entry-point");
        expected["steamRoot"] = s(h / ".steam/steam");
        EXPECT_EQ(compat_scan_json(scan).dump(2), expected.dump(2));
    }

    TEST(ScanSteamRoots, PicksTheFirstCandidateWithASteamappsFolder)
    {
        struct Case {
            std::string name;
            std::vector<std::string> steamapps_under; // relative to HOME ("/sys" = the system root)
            std::vector<std::string> other_folders;
            bool with_home;
            std::optional<std::string> expected_root;
        };
        // In "a root without steamapps is no root", .steam/steam exists but lacks steamapps, so
        // the later .local/share/Steam candidate wins. In "no Steam at all" the custom tool still
        // counts, since it needs only a home.
        const std::vector<Case> cases = {
            { "no Steam at all", {}, {}, true, std::nullopt },
            { "a root without steamapps is no root", { ".local/share/Steam" }, { ".steam/steam/config" }, true, ".local/share/Steam" },
            { "flatpak Steam", { ".var/app/com.valvesoftware.Steam/data/Steam" }, {}, true, ".var/app/com.valvesoftware.Steam/data/Steam" },
            { "home roots come before the system one", { "/sys", ".steam/root" }, {}, true, ".steam/root" },
            { "without a home only the system root counts", { "/sys", ".steam/steam" }, {}, false, "/sys" },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            FakeHome home;
            const fs::path sys = home.home() / "system-steam";
            auto where = [&](const std::string& rel) { return rel == "/sys" ? sys : home.home() / rel; };
            for (const auto& rel : c.steamapps_under)
                make_library(where(rel));
            for (const auto& rel : c.other_folders)
                make_dir(home.home() / rel);
            // Custom tools are looked for only below a home folder.
            install_fake(home.home() / ".steam/root/compatibilitytools.d/GE-Proton9-2/proton");

            ScanEnvironment env;
            if (c.with_home)
                env.home = home.home();
            env.system_steam_root = sys;
            const CompatScan scan = scan_compat_tools(env);
            EXPECT_EQ(scan.steam_root, c.expected_root ? std::optional(s(where(*c.expected_root))) : std::nullopt);
            // The one custom tool under .steam/root is found only when a home is given, whether or
            // not any root was found.
            EXPECT_EQ(scan.proton.size(), c.with_home ? 1u : 0u);
        }
    }

    TEST(ScanHome, EmptyHomeFallsBackToTheAccountEntry)
    {
        EnvScope env;
        // An empty HOME counts as unset, so the passwd entry for the current uid supplies the
        // home.
        env.set("HOME", "");
        passwd* pw = ::getpwuid(::getuid());
        ASSERT_NE(pw, nullptr);
        EXPECT_EQ(ScanEnvironment::current().home, std::optional(fs::path(pw->pw_dir)));
        // A non-empty HOME is taken as it is, even when no such folder exists.
        env.set("HOME", "/somewhere/else");
        EXPECT_EQ(ScanEnvironment::current().home, std::optional(fs::path("/somewhere/else")));
    }

    TEST(VdfLibraryLines, OnlyQuotedAbsolutePathLinesAddLibraries)
    {
        struct Case {
            std::string name;
            std::string line; // LIB stands for the library folder
            bool counts;
        };
        // Each line fails for one reason only. For example, "\"path\" \"label\" \"LIB\"" still
        // counts because the relative "label" is skipped for the later absolute value. In "file
        // not UTF-8" the path line itself is valid, yet the bad bytes on the next line reject the
        // whole file.
        const std::vector<Case> cases = {
            { "tabs", "\t\t\"path\"\t\t\"LIB\"", true },
            { "spaces and CRLF", "   \"path\"    \"LIB\"   \r", true },
            { "unicode blanks around the line", "\u3000\u00a0\"path\" \"LIB\"\u2003", true },
            { "first quoted absolute value wins", "\"path\" \"label\" \"LIB\"", true },
            { "relative value", "\"path\"\t\t\"games/lib\"", false },
            { "key in another case", "\"Path\"\t\t\"LIB\"", false },
            { "longer key", "\"paths\"\t\t\"LIB\"", false },
            { "key not first on the line", "\"1\" \"path\" \"LIB\"", false },
            { "no closing quote", "\"path\"\t\t\"LIB", false },
            { "folder without steamapps", "\"path\"\t\t\"LIB/inner\"", false },
            { "file not UTF-8", "\"path\"\t\t\"LIB\"\n\"label\" \"\xff\xfe\"", false },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            FakeHome home;
            const fs::path root = make_library(home.home() / ".local/share/Steam");
            const fs::path lib = make_library(home.home() / "lib");
            make_dir(lib / "inner");
            const fs::path build = add_proton(lib, "Proton 9.0");
            std::string line = c.line;
            // Only the first LIB is replaced, which is enough since no case holds more than one.
            if (auto at = line.find("LIB"); at != std::string::npos)
                line.replace(at, 3, s(lib));
            // The root is a library on its own, but it holds no Proton, so the expected list is
            // either exactly the build in lib or empty.
            make_file(root / "steamapps/libraryfolders.vdf", "\"libraryfolders\"\n{\n" + line + "\n}\n");

            const CompatScan scan = scan_home(home);
            EXPECT_EQ(scan.proton, c.counts ? std::vector<std::string> { s(build) } : std::vector<std::string> {});
        }
    }

    TEST(ScanRuntimes, EntryPointAndManifestRulesDecideTheAppIdMap)
    {
        struct Case {
            std::string name;
            std::string folder;
            // A nonzero value is the file mode it gets, so 0644 makes a file that exists but
            // cannot be executed.
            unsigned run_mode; // 0: no `run` file
            unsigned v2_mode; // 0: no `_v2-entry-point` file
            std::string manifest_file;
            std::string manifest; // NAME stands for the folder name
            std::map<std::string, std::string> expected; // entry file name per app id
        };
        const std::string line = "\t\"installdir\"\t\t\"NAME\"";
        // "run" wins over "_v2-entry-point" only while it has an execute bit. The folder name must
        // start with the 17 bytes of "SteamLinuxRuntime". A tab before the newline rejects the
        // manifest, yet a CRLF ending is accepted. The app id is whatever sits between
        // "appmanifest_" and ".acf", even when empty.
        const std::vector<Case> cases = {
            { "v2 entry point only", "SteamLinuxRuntime_sniper", 0, 0755, "appmanifest_1628350.acf", line + "\n", { { "1628350", "_v2-entry-point" } } },
            { "run preferred", "SteamLinuxRuntime_soldier", 0755, 0755, "appmanifest_1391110.acf", line + "\n", { { "1391110", "run" } } },
            { "run without execute bit", "SteamLinuxRuntime_soldier", 0644, 0755, "appmanifest_1391110.acf", line, { { "1391110", "_v2-entry-point" } } },
            { "nothing executable", "SteamLinuxRuntime_soldier", 0644, 0644, "appmanifest_1391110.acf", line, {} },
            { "exactly the 17-byte prefix", "SteamLinuxRuntime", 0755, 0, "appmanifest_1070560.acf", line, { { "1070560", "run" } } },
            { "16 bytes is too short", "SteamLinuxRuntim", 0755, 0, "appmanifest_1070560.acf", line, {} },
            { "blank after the closing quote", "SteamLinuxRuntime_sniper", 0, 0755, "appmanifest_1628350.acf", line + "\t\n", {} },
            { "CRLF manifest", "SteamLinuxRuntime_sniper", 0, 0755, "appmanifest_1628350.acf", line + "\r\n}\r\n", { { "1628350", "_v2-entry-point" } } },
            { "unicode blanks before the key", "SteamLinuxRuntime_sniper", 0, 0755, "appmanifest_1628350.acf", "\u00a0\u3000" + line.substr(1), { { "1628350", "_v2-entry-point" } } },
            { "empty app id", "SteamLinuxRuntime_sniper", 0, 0755, "appmanifest_.acf", line, { { "", "_v2-entry-point" } } },
            { "not a manifest name", "SteamLinuxRuntime_sniper", 0, 0755, "appmanifest_1628350.vdf", line, {} },
            { "manifest not UTF-8", "SteamLinuxRuntime_sniper", 0, 0755, "appmanifest_1628350.acf", line + "\n\"name\" \"\xc3\x28\"", {} },
            { "manifest names another folder", "SteamLinuxRuntime_sniper", 0, 0755, "appmanifest_1628350.acf", "\t\"installdir\"\t\t\"SteamLinuxRuntime_soldier\"", {} },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            FakeHome home;
            const fs::path root = make_library(home.home() / ".local/share/Steam");
            const fs::path dir = root / "steamapps/common" / c.folder;
            make_dir(dir);
            if (c.run_mode)
                make_file(dir / "run", "#!/bin/sh\n", c.run_mode);
            if (c.v2_mode)
                make_file(dir / "_v2-entry-point", "#!/bin/sh\n", c.v2_mode);
            std::string manifest = c.manifest;
            // NAME is replaced with the case's folder, so the installdir line names that folder
            // unless the case gives another one.
            if (auto at = manifest.find("NAME"); at != std::string::npos)
                manifest.replace(at, 4, c.folder);
            make_file(root / "steamapps" / c.manifest_file, manifest);

            std::map<std::string, std::string> expected;
            for (const auto& [id, file] : c.expected)
                expected[id] = s(home.home() / ".local/share/Steam/steamapps/common" / c.folder / file);
            EXPECT_EQ(scan_home(home).runtimes, expected);
        }
    }

    TEST(ScanProtonNames, InvalidUtf8FolderNamesBecomeReplacementCharacters)
    {
        FakeHome home;
        const fs::path root = make_library(home.home() / ".local/share/Steam");
        add_proton(root, "Proton \xff");
        const CompatScan scan = scan_home(home);
        ASSERT_EQ(scan.proton.size(), 1u);
        // The byte 0xff becomes U+FFFD, written as the UTF-8 bytes EF BF BD, while the rest of the
        // path stays as it was.
        EXPECT_EQ(scan.proton[0], s(root / "steamapps/common/Proton ") + "\xEF\xBF\xBD/proton");
    }

    TEST(ScanFindExecutable, FollowsPathPiecesIncludingTheWorkingFolder)
    {
        TempDir dir("kelvane-path");
        const fs::path first = dir / "first", second = dir / "second", cwd = dir / "cwd";
        for (const auto& d : { first, second, cwd })
            make_dir(d);
        install_fake(second / "wine");
        make_file(first / "notexec", "", 0644);
        install_fake(second / "notexec");
        make_dir(first / "folder");
        install_fake(second / "folder");
        install_fake(cwd / "wine");
        fs::create_symlink(second / "wine", first / "linked");

        // The working folder is changed for the whole test, because the empty PATH piece in the
        // first case means the current folder; the old one is restored at the end.
        const fs::path old_cwd = fs::current_path();
        fs::current_path(cwd);
        struct Case {
            std::optional<std::string> path;
            std::string name;
            std::optional<fs::path> expected;
        };
        // A candidate that is not executable, or is a folder, is skipped for a later piece. A
        // symlink is answered under its own name, not its target. An unset PATH finds nothing at
        // all.
        const std::vector<Case> cases = {
            { s(first) + "::" + s(second), "wine", fs::path("wine") }, // empty piece: working folder first
            { s(first) + ":" + s(second), "wine", second / "wine" },
            { s(first) + ":" + s(second), "notexec", second / "notexec" },
            { s(first) + ":" + s(second), "folder", second / "folder" },
            { s(first), "linked", first / "linked" },
            { s(first), "wine", std::nullopt },
            { std::nullopt, "wine", std::nullopt },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.path.value_or("<unset>") + " " + c.name);
            EnvScope env;
            if (c.path)
                env.set("PATH", *c.path);
            else
                env.unset("PATH");
            EXPECT_EQ(find_executable(c.name), c.expected);
            if (c.name == "wine") {
                // The scan's wine flag follows find_executable: true exactly when this case
                // expects a path.
                EXPECT_EQ(scan_compat_tools(ScanEnvironment { std::nullopt, dir / "none" }).wine, c.expected.has_value());
            }
        }
        fs::current_path(old_cwd);
    }

    TEST(ScanDedupPaths, KeepsTheFirstSpellingOfEachCanonicalPath)
    {
        TempDir dir("kelvane-dedup");
        make_dir(dir / "a");
        make_dir(dir / "b");
        fs::create_directory_symlink(dir / "a", dir / "link");
        // "link", "a" and "b/../a" resolve to one folder, so only the first spelling, "link",
        // stays. The two "gone" entries collapse, while "b/../gone" survives: paths that do not
        // exist are compared as spelled.
        std::vector<fs::path> paths = { dir / "link", dir / "a", dir / "b/../a", dir / "b", dir / "gone", dir / "gone", dir / "b/../gone" };
        dedup_paths(paths);
        EXPECT_EQ(paths, (std::vector<fs::path> { dir / "link", dir / "b", dir / "gone", dir / "b/../gone" }));
    }

    TEST(CompatScanCache, ReusesAScanForLessThanThreeSeconds)
    {
        using namespace std::chrono_literals;
        auto now = std::chrono::steady_clock::time_point {} + 100s;
        int scans = 0;
        // The clock and the scan are injected; each scan returns a build named after its running
        // count, which shows whether a reading was fresh.
        CompatScanCache cache([&] { return now; }, [&] {
            CompatScan scan;
            scan.proton = { "/scan/" + std::to_string(++scans) };
            return scan;
        });
        EXPECT_EQ(cache.get().proton[0], "/scan/1");
        now += 2900ms;
        EXPECT_EQ(cache.get().proton[0], "/scan/1");
        now += 100ms; // 3.0 s after the scan finished
        EXPECT_EQ(cache.get().proton[0], "/scan/2");
        now -= 10s; // a clock reading before the stored time counts as no time elapsed
        EXPECT_EQ(cache.get().proton[0], "/scan/2");
        // The second scan was stored at 103 s; 93 s plus 13 s gives 106 s, exactly 3 s later, so a
        // third scan runs.
        now += 13s;
        EXPECT_EQ(cache.get().proton[0], "/scan/3");
        EXPECT_EQ(scans, 3);
    }

    TEST(CompatCommand, DetectCompatToolsAnswersTheScanWithKeysInOrder)
    {
        FakeHome home;
        home.env().set("PATH", s(home.home() / "bin"));
        const fs::path root = make_library(home.home() / ".local/share/Steam");
        add_proton(root, "Proton 9.0");
        add_runtime(root, "SteamLinuxRuntime_sniper", "1628350");

        // A fresh cache scans this test's home and not the home of an earlier test.
        CompatScanCache cache; // a fresh one: the process-wide cache may hold another test's tree
        Dispatcher dispatcher;
        register_compat_commands(dispatcher, cache);
        const CommandRow* row = dispatcher.find("detect_compat_tools");
        ASSERT_NE(row, nullptr);
        ASSERT_TRUE(row->body);
        HeadlessApp app(home.app_data());
        CommandInput input(app, "detect_compat_tools", json::object());
        CommandResult answer = row->body(input);
        ASSERT_TRUE(answer.has_value());
        const std::string r = s(root);
        // Keys come out in a fixed order. wine is false because PATH holds only home/bin, where
        // nothing is installed. steamRoot is the .local/share/Steam spelling, since no ~/.steam
        // links exist.
        EXPECT_EQ(answer->dump(), "{\"supported\":true,\"wine\":false,\"proton\":[\"" + r + "/steamapps/common/Proton 9.0/proton\"],"
                + "\"runtimes\":{\"1628350\":\"" + r + "/steamapps/common/SteamLinuxRuntime_sniper/_v2-entry-point\"},"
                + "\"steamRoot\":\"" + r + "\"}");

        // The wiring the executable uses answers from the process-wide cache.
        Dispatcher wired;
        // The overload without a cache argument uses the process-wide cache.
        register_compat_commands(wired);
        CommandResult shared = wired.find("detect_compat_tools")->body(input);
        ASSERT_TRUE(shared.has_value());
        // Both sides read that shared cache, so they agree as long as one stored scan answers both
        // readings.
        EXPECT_EQ(*shared, compat_scan_json(cached_compat_scan()));
    }

} // namespace
} // namespace kelvane::compat
