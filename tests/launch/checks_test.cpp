// The system checks over real files made at test time: os-release files, PATH folders holding
// (never run) programs, a Steam tree for the compatibility scan, the settings store.
#include "kelvane/core/headless_app.hpp"
#include "kelvane/core/settings.hpp"
#include "kelvane/launch/checks.hpp"
#include "kelvane/test/temp.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace kelvane;
using namespace kelvane::launch;
using kelvane::test::FakeHome;
using kelvane::test::TempDir;
using kelvane::test::write_text;

namespace {

// The check ids in report order; the order test compares each position against this list.
const std::vector<std::string> kIds = { "browser", "compat", "keyring", "gst-audio", "h264", "alsa" };

// A script that exits 0; `mode` lets a test leave out the execute bit, and the checks only look at
// the file.
void make_program(const fs::path& file, unsigned mode = 0755)
{
    write_text(file, "#!/bin/sh\nexit 0\n");
    ::chmod(file.c_str(), mode);
}

// Everything present, from fakes: each test breaks only what it looks at.
struct ChecksRig {
    // Declared before app, so app's data path lies under a folder that already exists; members are
    // built in declaration order.
    TempDir dir { "kelvane-checks" };
    HeadlessApp app { dir / "data" };
    PreflightInputs inputs;

    ChecksRig()
    {
        fs::create_directories(dir / "bin");
        make_program(dir / "bin/xdg-open");
        // Debian in the /etc slot selects the apt commands; the /usr slot is never written here,
        // so it is missing unless a test writes it.
        write_text(dir / "etc/os-release", "ID=debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
        write_text(dir / "snd", "");
        inputs.os_release_files = { dir / "etc/os-release", dir / "usr/os-release" };
        // dev_snd names an existing file, so the sound check passes while asound_cards names a
        // path that does not exist.
        inputs.dev_snd = dir / "snd";
        inputs.asound_cards = dir / "no-cards";
        inputs.path_var = (dir / "bin").string();
        // With BROWSER unset, the browser check rests on xdg-open in the PATH folder.
        inputs.browser_var = std::nullopt;
        // Fakes for the probes (Wine found, every media part present, a keyring); a test replaces
        // one to fail one check.
        inputs.compat_scan = [] {
            compat::CompatScan scan;
            scan.wine = true;
            return scan;
        };
        inputs.media = [] { return MediaSupport { true, true, true }; };
        inputs.keyring = [] { return true; };
    }

    PreflightReport run() { return run_system_checks(app, inputs); }
    // Throws out_of_range when no check has the id, so a missing check fails the test.
    static const CheckItem& item(const PreflightReport& r, std::string_view id)
    {
        for (const CheckItem& c : r.checks)
            if (c.id == id)
                return c;
        throw std::out_of_range(std::string(id));
    }
};

std::vector<std::optional<std::string>> installs_of(const PreflightReport& r)
{
    std::vector<std::optional<std::string>> out;
    for (const CheckItem& c : r.checks)
        out.push_back(c.install);
    return out;
}

// One command per package, prefix first; Arch's wine entry holds two packages in one string.
std::vector<std::optional<std::string>> commands(std::string_view prefix, std::vector<std::string> packages)
{
    std::vector<std::optional<std::string>> out;
    for (const std::string& p : packages)
        out.push_back(std::string(prefix) + p);
    return out;
}

const auto kApt = commands("sudo apt install ",
    { "xdg-utils", "wine64", "gnome-keyring", "gstreamer1.0-plugins-good", "gstreamer1.0-libav", "libasound2" });
const auto kZypper = commands("sudo zypper install ",
    { "xdg-utils", "wine", "gnome-keyring", "gstreamer-plugins-good", "gstreamer-plugins-libav", "alsa" });
const auto kPacman = commands("sudo pacman -S --needed ",
    { "xdg-utils", "wine wine-mono", "gnome-keyring", "gst-plugins-good", "gst-libav", "alsa-lib" });
const auto kDnf = commands("sudo dnf install ",
    { "xdg-utils", "wine", "gnome-keyring", "gstreamer1-plugins-good", "gstreamer1-libav", "alsa-lib" });
const auto kApk
    = commands("sudo apk add ", { "xdg-utils", "wine", "gnome-keyring", "gst-plugins-good", "gst-libav", "alsa-lib" });
// Six empty entries: with no family recognised, no check gets an install command.
const std::vector<std::optional<std::string>> kNone(6);

} // namespace

TEST(SystemChecks, OsReleaseGivesTheNameAndTheInstallCommandOfEveryCheck)
{
    // The cases expect PRETTY_NAME first, then NAME, then "Linux"; quotes of either kind stripped;
    // blanks and '=' inside values kept; CRLF accepted; the first line of a key winning; and the
    // /usr file read when /etc is missing or not UTF-8. "lollipop" getting apt shows the family is
    // matched inside words, "pop" with "manjaro" getting pacman shows the Arch test runs first,
    // and a key with a leading blank is not ID.
    struct Case {
        const char* what;
        std::optional<std::string> etc; // /etc/os-release (nullopt: no file)
        std::optional<std::string> usr; // /usr/lib/os-release
        std::string distro;
        std::vector<std::optional<std::string>> installs;
    } cases[] = {
        { "mint by its ID alone", "NAME=\"Linux Mint\"\nPRETTY_NAME=\"Linux Mint 21.3\"\nID=linuxmint\n", {},
            "Linux Mint 21.3", kApt },
        { "tumbleweed",
            "NAME=\"openSUSE Tumbleweed\"\nID=\"opensuse-tumbleweed\"\nID_LIKE=\"opensuse "
            "suse\"\nPRETTY_NAME=\"openSUSE Tumbleweed\"\n",
            {}, "openSUSE Tumbleweed", kZypper },
        { "nixos is no family", "NAME=NixOS\nID=nixos\nPRETTY_NAME=\"NixOS 24.05 (Uakari)\"\n", {},
            "NixOS 24.05 (Uakari)", kNone },
        { "arch: two packages for wine", "NAME=\"Arch Linux\"\nPRETTY_NAME=\"Arch Linux\"\nID=arch\n", {}, "Arch Linux",
            kPacman },
        { "pop inside a longer word, no PRETTY_NAME", "NAME=Lollipop\nID=lollipop\n", {}, "Lollipop", kApt },
        { "the arch test comes before pop wherever the words stand", "NAME=x\nID=pop\nID_LIKE=\"manjaro\"\n", {}, "x",
            kPacman },
        { "single quotes, upper-case ID", "PRETTY_NAME='Fedora Linux 40'\nID=Fedora\n", {}, "Fedora Linux 40", kDnf },
        { "quotes of both kinds, several", "PRETTY_NAME=\"'Nobara''\"\nID=\"'nobara'\"\n", {}, "Nobara", kDnf },
        { "empty PRETTY_NAME is used as it is", "PRETTY_NAME=\"\"\nNAME=\"Alpine Linux\"\nID=alpine\n", {}, "", kApk },
        { "a key with a leading blank is another key", " ID=ubuntu\nPRETTY_NAME=\"Ubuntu 24.04\"\n", {}, "Ubuntu 24.04",
            kNone },
        { "blanks kept, CRLF, '=' inside, first line wins",
            "PRETTY_NAME= a=b \r\nID=debian\r\nID=arch\r\nPRETTY_NAME=later\r\n", {}, " a=b ", kApt },
        { "no file at all", {}, {}, "Linux", kNone },
        { "/usr/lib when /etc has none", {}, "NAME=Debian\nID=debian\n", "Debian", kApt },
        { "/usr/lib when /etc is not UTF-8", "NAME=\"Bad \xff\"\nID=arch\n", "NAME=Debian\nID=debian\n", "Debian",
            kApt },
        { "NAME absent as well", "ID=alpine\n", {}, "Linux", kApk },
    };
    for (const Case& c : cases) {
        ChecksRig rig;
        // Each case starts from a fresh rig with the /etc file removed, then writes only the files
        // it gives.
        fs::remove(rig.inputs.os_release_files[0]);
        if (c.etc)
            write_text(rig.inputs.os_release_files[0], *c.etc);
        if (c.usr)
            write_text(rig.inputs.os_release_files[1], *c.usr);
        PreflightReport r = rig.run();
        EXPECT_EQ(r.distro, c.distro) << c.what;
        EXPECT_EQ(installs_of(r), c.installs) << c.what;
    }
}

TEST(SystemChecks, CompatCheckFollowsTheChosenTool)
{
    FakeHome home;
    TempDir work { "kelvane-compat-check" };
    const fs::path bin = work / "bin";
    const fs::path wine_bin = work / "wine-bin";
    fs::create_directories(bin);
    // Wine sits in its own folder so each case's PATH can hold it or not.
    make_program(wine_bin / "wine");
    // A Proton build in the home Steam library, and one outside any library.
    const fs::path library = home.home() / ".local/share/Steam";
    make_program(library / "steamapps/common/Proton 9.0/proton");
    // This build lies outside any library, so pointing proton_path at it still fails the check.
    make_program(work / "loose/proton");
    fs::create_directories(work / "tool-folder");
    make_program(work / "tool.sh");
    fs::create_symlink(work / "tool.sh", work / "tool-link");
    // A HOME with no Steam library, so the scan finds no Proton build.
    const fs::path empty_home = work / "empty-home";
    fs::create_directories(empty_home);

    struct Case {
        const char* what;
        json tool; // null: unset
        json custom;
        json proton_path;
        bool wine_on_path;
        bool steam_build;
        std::string title;
        bool ok;
    };
    const std::string wine = "Wine (selected in Settings)";
    const std::string proton = "Proton (selected in Settings)";
    const std::string custom = "The custom compatibility tool from Settings";
    const std::string loose = (work / "loose/proton").string();
    // The tool setting is trimmed and matched by case: only "proton" and "custom" change the
    // check, while a blank, an unknown name, a capital letter or a non-string counts as Wine. The
    // custom command may be a file or a link to one, even with leading blanks; a folder or missing
    // path fails.
    const Case cases[] = {
        { "unset, no wine on PATH", nullptr, nullptr, nullptr, false, true, wine, false },
        { "unset, wine on PATH", nullptr, nullptr, nullptr, true, false, wine, true },
        { "blank counts as unset", "   ", nullptr, nullptr, true, false, wine, true },
        { "Proton with a capital P is Wine", "Proton", nullptr, nullptr, false, true, wine, false },
        { "an unknown tool is Wine", "lutris", nullptr, nullptr, true, false, wine, true },
        { "proton, a build in a library", "proton", nullptr, nullptr, false, true, proton, true },
        { "proton, trimmed", "  proton\n", nullptr, nullptr, false, true, proton, true },
        { "proton, only proton_path, scan finds none", "proton", nullptr, loose, true, false, proton, false },
        { "custom, unset", "custom", nullptr, nullptr, true, true, custom, false },
        { "custom, a folder", "custom", (work / "tool-folder").string(), nullptr, true, true, custom, false },
        { "custom, missing", "custom", (work / "missing.sh").string(), nullptr, true, true, custom, false },
        { "custom, a file", "custom", (work / "tool.sh").string(), nullptr, false, false, custom, true },
        { "custom, a link to a file", "custom", "  " + (work / "tool-link").string(), nullptr, false, false, custom,
            true },
        { "a non-string setting is unset", 5, nullptr, nullptr, true, false, wine, true },
    };
    for (const Case& c : cases) {
        ChecksRig rig;
        home.env().set("PATH", (c.wine_on_path ? wine_bin : bin).string());
        home.env().set("HOME", (c.steam_build ? home.home() : empty_home).string());
        // The real scan replaces the rig's fake, so the PATH and HOME set above decide what it
        // finds.
        rig.inputs.compat_scan = [] { return compat::scan_compat_tools(); };
        if (!c.tool.is_null())
            set_setting(rig.app, "compat_tool", c.tool);
        if (!c.custom.is_null())
            set_setting(rig.app, "compat_custom_cmd", c.custom);
        if (!c.proton_path.is_null())
            set_setting(rig.app, "proton_path", c.proton_path);
        PreflightReport r = rig.run();
        const CheckItem& compat = ChecksRig::item(r, "compat");
        EXPECT_EQ(compat.title, c.title) << c.what;
        EXPECT_EQ(compat.ok, c.ok) << c.what;
        // compat is blocking, so the report blocks exactly when this check fails.
        EXPECT_EQ(r.has_blocking(), !c.ok) << c.what;
        // The install command is Wine's whatever the tool.
        EXPECT_EQ(compat.install, std::optional<std::string>("sudo apt install wine64")) << c.what;
    }
}

TEST(SystemChecks, BrowserCheckLooksForOpenersOnPathThenAtBrowser)
{
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, unsigned>> programs; // in the PATH folder
        bool path_set;
        std::optional<std::string> browser;
        bool ok;
    } cases[] = {
        { "xdg-open", { { "xdg-open", 0755 } }, true, std::nullopt, true },
        { "gio alone", { { "gio", 0700 } }, true, std::nullopt, true },
        { "neither", { { "firefox", 0755 } }, true, std::nullopt, false },
        { "neither, BROWSER empty", {}, true, "", true },
        { "neither, BROWSER set", {}, true, "firefox", true },
        { "xdg-open without an execute bit", { { "xdg-open", 0644 } }, true, std::nullopt, false },
        { "PATH unset", {}, false, std::nullopt, false },
    };
    for (const Case& c : cases) {
        ChecksRig rig;
        // The rig's own xdg-open is removed so only the case's programs stand in the PATH folder.
        fs::remove(rig.dir / "bin/xdg-open");
        for (const auto& [name, mode] : c.programs)
            make_program(rig.dir / "bin" / name, mode);
        // A folder named like the opener is no opener.
        fs::create_directories(rig.dir / "other/xdg-open");
        // other comes first on PATH and holds a folder named xdg-open, which the check must pass
        // over.
        rig.inputs.path_var = c.path_set
            ? std::optional<std::string>((rig.dir / "other").string() + ":" + (rig.dir / "bin").string())
            : std::nullopt;
        // BROWSER set, even to an empty string, passes the check when no opener is found.
        rig.inputs.browser_var = c.browser;
        PreflightReport r = rig.run();
        EXPECT_EQ(ChecksRig::item(r, "browser").ok, c.ok) << c.what;
        EXPECT_EQ(r.has_blocking(), !c.ok) << c.what;
    }
}

TEST(SystemChecks, OrderSeverityAndTheTwoSummaries)
{
    struct Case {
        const char* what;
        std::function<void(ChecksRig&)> breaks;
        std::vector<bool> ok; // in check order
        bool has_blocking;
    } cases[] = {
        { "all present", [](ChecksRig&) {}, { true, true, true, true, true, true }, false },
        { "only the keyring missing", [](ChecksRig& r) { r.inputs.keyring = [] { return false; }; },
            { true, true, false, true, true, true }, false },
        { "media probe parts reported apart",
            [](ChecksRig& r) { r.inputs.media = [] {
                                   return MediaSupport { false, true, false };
                               }; },
            { true, true, true, true, false, true }, false },
        { "sound device only in /proc/asound/cards",
            [](ChecksRig& r) {
                // No /dev/snd, but asound_cards names an existing file, which is enough for the
                // sound check.
                r.inputs.dev_snd = r.dir / "none";
                r.inputs.asound_cards = r.dir / "snd";
            },
            { true, true, true, true, true, true }, false },
        { "no sound device, /dev/snd a dangling link",
            [](ChecksRig& r) {
                // A link to a missing path, with asound_cards still missing, fails only the sound
                // check.
                fs::create_symlink(r.dir / "gone", r.dir / "snd-link");
                r.inputs.dev_snd = r.dir / "snd-link";
            },
            { true, true, true, true, true, false }, false },
        { "no wine", [](ChecksRig& r) { r.inputs.compat_scan = [] { return compat::CompatScan {}; }; },
            { true, false, true, true, true, true }, true },
    };
    for (const Case& c : cases) {
        ChecksRig rig;
        c.breaks(rig);
        PreflightReport r = rig.run();
        ojson j = preflight_report_json(r);
        ASSERT_EQ(j["checks"].size(), 6u) << c.what;
        std::vector<bool> ok;
        for (std::size_t i = 0; i < 6; ++i) {
            const ojson& item = j["checks"][i];
            EXPECT_EQ(item["id"], kIds[i]) << c.what;
            // The first two checks, browser and compat, are blocking; the other four are degraded.
            EXPECT_EQ(item["severity"], i < 2 ? "blocking" : "degraded") << c.what;
            ok.push_back(item["ok"].get<bool>());
        }
        EXPECT_EQ(ok, c.ok) << c.what;
        // allOk holds only when no check failed, while hasBlocking looks at blocking checks alone,
        // so a missing keyring or sound device leaves it false.
        EXPECT_EQ(j["allOk"], std::find(c.ok.begin(), c.ok.end(), false) == c.ok.end()) << c.what;
        EXPECT_EQ(j["hasBlocking"], c.has_blocking) << c.what;
    }
}

TEST(SystemChecks, ReportKeysAndTextsAsThePageReadsThem)
{
    ChecksRig rig;
    // With /etc removed and /usr never written, no family is found and the distro falls back.
    fs::remove(rig.inputs.os_release_files[0]);
    const ojson j = preflight_report_json(rig.run());
    auto keys = [](const ojson& o) {
        std::vector<std::string> out;
        for (auto it = o.begin(); it != o.end(); ++it)
            out.push_back(it.key());
        return out;
    };
    EXPECT_EQ(keys(j), (std::vector<std::string> { "distro", "checks", "allOk", "hasBlocking" }));
    const ojson& checks = j["checks"];
    // A check's keys in the order the page reads them.
    EXPECT_EQ(keys(checks[0]), (std::vector<std::string> { "id", "title", "impact", "ok", "severity", "install" }));
    // No family recognised: install is null, not absent or empty.
    EXPECT_TRUE(checks[0]["install"].is_null());
    // Title and impact of each check, in check order.
    const std::pair<const char*, const char*> texts[] = {
        { "A way to open links (xdg-open)", "The Discord sign-in button cannot open your browser." },
        { "Wine (selected in Settings)", "The game cannot be launched. Downloading still works." },
        { "A system keyring (Secret Service)", "Your session is stored in a protected file instead of the keyring." },
        { "GStreamer audio output (gst-plugins-good)",
            "The animated background is disabled. Without this, playing video would crash the launcher window." },
        { "An H.264 decoder (gst-libav)", "The animated background falls back to the still image." },
        { "A sound device", "The launcher music player is unavailable." },
    };
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(checks[i]["title"], texts[i].first);
        EXPECT_EQ(checks[i]["impact"], texts[i].second);
    }
}
