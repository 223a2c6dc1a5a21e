// The media probe over plugin folders made at test time, its once-per-process answer, and the
// machine's own GStreamer (asked through gst-inspect-1.0) as the oracle.
#include "kelvane/launch/media_probe.hpp"
#include "kelvane/test/launcher_run.hpp"
#include "kelvane/test/temp.hpp"

#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace kelvane;
using namespace kelvane::launch;
using kelvane::test::EnvScope;
using kelvane::test::TempDir;
using kelvane::test::write_text;

namespace {

// Writes the three flags as 0 or 1 for a failure message, for example "video=1 audioSink=0
// h264=1".
std::string support_text(const MediaSupport& s)
{
    return "video=" + std::to_string(s.video) + " audioSink=" + std::to_string(s.audio_sink)
        + " h264=" + std::to_string(s.h264);
}

// Runs the probe in a child that cannot read a folder with mode 0: as root the child becomes
// nobody first, since root lists any folder. The answer comes back as the exit code's bits.
std::optional<MediaSupport> probe_without_privileges(const MediaProbeInputs& inputs)
{
    // Dropping privileges can't be undone, so it happens only in a forked child. The test process
    // keeps its identity for the later cases.
    pid_t pid = ::fork();
    if (pid < 0)
        return std::nullopt;
    if (pid == 0) {
        const uid_t nobody = 65534;
        // The group is changed before the user, because once the uid is no longer root setgid
        // would be refused. Exit code 100 marks a failed drop and is above 7, so the parent reads
        // it as no answer.
        if (::geteuid() == 0 && (::setgid(nobody) != 0 || ::setuid(nobody) != 0))
            ::_exit(100);
        // The answer is packed as bits: 1 for video, 2 for audio sink, 4 for h264. The exit code
        // is therefore 0..7; an audio sink alone exits with 2. _exit skips the copied test
        // process's exit handlers in the child.
        MediaSupport s = probe_gstreamer_plugins(inputs);
        ::_exit((s.video ? 1 : 0) | (s.audio_sink ? 2 : 0) | (s.h264 ? 4 : 0));
    }
    int status = 0;
    // Anything but a normal exit with a code of 7 or less counts as no answer, and the case's
    // ASSERT_TRUE then fails. That covers a signal, the 100 of a failed drop and a wait error.
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) > 7)
        return std::nullopt;
    int bits = WEXITSTATUS(status);
    return MediaSupport { (bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0 };
}

} // namespace

// Each case builds plugin files, puts the three variables and the system folders on them, and
// compares the probe's answer. The cases show what each answer needs. Audio needs the autodetect
// chooser together with a sink plugin (pulseaudio, alsa, pipewire, oss4); either one alone gives
// false. H.264 comes from libav, openh264, va or vaapi, matched by exact name, so "libgstvafoo"
// does not count. In every case video is true only when both of the others are.
TEST(MediaProbe, PluginFoldersDecideTheThreeAnswers)
{
    struct Case {
        const char* what;
        // Folder (under the test folder) -> entries; a trailing "/" makes a folder, "->" a dangling link.
        std::map<std::string, std::vector<std::string>> folders;
        // These map to gst_plugin_system_path_1_0, gst_plugin_path_1_0 and gst_plugin_path. Unset
        // stays nullopt, which is distinct from an empty string.
        std::optional<std::string> system_path_var, path_1_0_var, path_var; // folder names joined by ':'
        std::vector<std::string> system_dirs;
        MediaSupport expected; // video, audio_sink, h264
        // Set only for the case that needs an unreadable folder. Root can read a mode-0 folder, so
        // that case runs in the child without privileges.
        bool locked = false; // every folder mode 0, probed without privileges
    } cases[] = {
        { "the chooser alone is no audio output", { { "sys", { "libgstautodetect.so", "libgstlibav.so" } } }, {}, {},
            {}, { "sys" }, { false, false, true } },
        { "a sink without the chooser", { { "sys", { "libgstpulseaudio.so", "libgstopenh264.so" } } }, {}, {}, {},
            { "sys" }, { false, false, true } },
        { "the va plugin", { { "sys", { "libgstautodetect.so", "libgstalsa.so", "libgstva.so" } } }, {}, {}, {},
            { "sys" }, { true, true, true } },
        { "libgstva followed by a letter is not it",
            { { "sys", { "libgstautodetect.so", "libgstalsa.so", "libgstvafoo.so" } } }, {}, {}, {}, { "sys" },
            { false, true, false } },
        { "only under GST_PLUGIN_PATH",
            { { "sys", {} }, { "mine", { "libgstautodetect.so", "libgstpipewire.so", "libgstvaapi.so" } } }, {}, {},
            "mine", { "sys" }, { true, true, true } },
        { "groups spread over every kind of folder, with empty and missing pieces",
            { { "a", { "libgstautodetect.so" } }, { "b", { "libgstoss4.so" } }, { "c", { "libgstlibav.so" } } },
            ":missing:a", "::b", {}, { "nowhere", "c" }, { true, true, true } },
        { "any entry type counts: a folder, a dangling link",
            { { "sys", { "libgstautodetect/", "libgstalsa.so->", "libgstopenh264.so.1" } } }, {}, {}, {}, { "sys" },
            { true, true, true } },
        { "a variable naming a file is no folder", { { "sys", { "libgstautodetect.so", "libgstalsa.so" } } },
            "sys/libgstautodetect.so", {}, {}, {}, { false, false, false } },
        { "an unreadable folder contributes nothing and the next one still counts",
            { { "locked", { "libgstautodetect.so", "libgstalsa.so", "libgstlibav.so" } },
                { "open", { "libgstautodetect.so", "libgstalsa.so" } } },
            "locked", {}, {}, { "open" }, { false, true, false }, true },
    };
    for (const Case& c : cases) {
        TempDir dir { "kelvane-plugins" };
        for (const auto& [folder, entries] : c.folders) {
            fs::create_directories(dir / folder);
            for (const std::string& e : entries) {
                // A folder, a dangling link and a file with a version suffix stand for the other
                // entry types. Each dangling link points at "gone", which is never created, and
                // its name drops the "->".
                if (e.ends_with("/"))
                    fs::create_directories(dir / folder / e);
                else if (e.ends_with("->"))
                    fs::create_symlink(dir / "gone", dir / folder / e.substr(0, e.size() - 2));
                else
                    write_text(dir / folder / e, "");
            }
        }
        // The variable's pieces are folder names under the test folder; empty pieces stay empty.
        auto var = [&](const std::optional<std::string>& names) -> std::optional<std::string> {
            if (!names)
                return std::nullopt;
            std::string out;
            std::stringstream in(*names);
            bool first = true;
            // Pieces are mapped to paths under dir while the colons are kept. For example, "::b"
            // becomes "::<dir>/b" and ":missing:a" becomes ":<dir>/missing:<dir>/a". getline drops
            // a trailing empty piece.
            for (std::string piece; std::getline(in, piece, ':'); first = false)
                out += (first ? "" : ":") + (piece.empty() ? "" : (dir / piece).string());
            return out;
        };
        MediaProbeInputs inputs;
        inputs.gst_plugin_system_path_1_0 = var(c.system_path_var);
        inputs.gst_plugin_path_1_0 = var(c.path_1_0_var);
        inputs.gst_plugin_path = var(c.path_var);
        // Cleared, so that only the case's folders are searched whatever the inputs start with.
        inputs.system_dirs.clear();
        for (const std::string& s : c.system_dirs)
            inputs.system_dirs.push_back(dir / s);

        std::optional<MediaSupport> got;
        if (c.locked) {
            // The test folder is opened to 0755 so the child running as nobody can get into it.
            // Only "locked" gets mode 0, and "open" stays listable.
            fs::permissions(dir.path(), fs::perms(0755));
            for (const auto& entry : c.folders)
                ::chmod((dir / entry.first).c_str(), entry.first == "locked" ? 0 : 0755);
            got = probe_without_privileges(inputs);
        } else {
            got = probe_gstreamer_plugins(inputs);
        }
        ASSERT_TRUE(got) << c.what;
        EXPECT_EQ(*got, c.expected) << c.what << ": " << support_text(*got);
    }
}

// Folders come in this order: the system-path variable, then GST_PLUGIN_PATH_1_0, then
// GST_PLUGIN_PATH, then the system folders. "s" appears twice because duplicates are kept. The
// missing system folder is dropped. "sys-link" stays under its own name even though it leads to
// "sys".
TEST(MediaProbe, FolderOrderVariablesFirstDuplicatesKept)
{
    TempDir dir;
    for (const char* d : { "s", "p10", "p", "sys" })
        fs::create_directories(dir / d);
    fs::create_directory_symlink(dir / "sys", dir / "sys-link");
    MediaProbeInputs inputs;
    inputs.gst_plugin_system_path_1_0 = (dir / "s").string();
    inputs.gst_plugin_path_1_0 = (dir / "p10").string() + ":" + (dir / "s").string();
    inputs.gst_plugin_path = (dir / "p").string();
    inputs.system_dirs = { dir / "sys", dir / "missing", dir / "sys-link" };
    EXPECT_EQ(gstreamer_plugin_dirs(inputs),
        (std::vector<fs::path> { dir / "s", dir / "p10", dir / "s", dir / "p", dir / "sys", dir / "sys-link" }));
    // The real defaults: the multiarch folder first.
    EXPECT_EQ(MediaProbeInputs::default_system_dirs(),
        (std::vector<fs::path> { "/usr/lib/x86_64-linux-gnu/gstreamer-1.0", "/usr/lib64/gstreamer-1.0",
            "/usr/lib/gstreamer-1.0", "/usr/local/lib/gstreamer-1.0" }));
}

// Each CTest test is a process of its own, so this one's first read is the process's first.
TEST(MediaProbe, AnswerOfTheProcessStaysFixedAfterAPluginIsAdded)
{
    TempDir dir;
    EnvScope env;
    // The variable points at the empty folder before the process's first cached read, so the
    // cached answer is taken without any of the added plugins.
    env.set("GST_PLUGIN_PATH", dir.path().string());
    const MediaSupport first = cached_media_support();
    // If video is already true, adding plugins could not change any answer, so the check would
    // prove nothing.
    if (first.video)
        GTEST_SKIP() << "this machine already has every plugin; nothing could be added";
    // These three files are enough for all three answers, which the fresh probe below confirms as
    // {true, true, true}.
    for (const char* plugin : { "libgstautodetect.so", "libgstalsa.so", "libgstlibav.so" })
        write_text(dir / plugin, "");
    EXPECT_EQ(cached_media_support(), first);
    // The JSON form is checked too, so the page is shown the same fixed answer.
    EXPECT_EQ(media_support_json(cached_media_support()), media_support_json(first));
    // A new probe does see it: the cache, not the folder, kept the old answer.
    EXPECT_EQ(probe_gstreamer_plugins(), (MediaSupport { true, true, true }));
}

TEST(MediaProbe, AgreesWithGstInspectOnThisMachine)
{
    // gst-inspect keeps a registry cache: it goes to a temporary folder, not the real home.
    TempDir cache { "kelvane-gst-registry" };
    EnvScope env;
    env.set("GST_REGISTRY_1_0", (cache / "registry.bin").string());
    env.set("XDG_CACHE_HOME", cache.path().string());
    env.set("HOME", cache.path().string());
    // Runs gst-inspect-1.0 with the given arguments under the temporary registry and home set
    // above.
    auto inspect = [](std::vector<std::string> args) {
        args.insert(args.begin(), "gst-inspect-1.0");
        return kelvane::test::tool_output(args);
    };
    const auto elements = inspect({});
    ASSERT_TRUE(elements) << "gst-inspect-1.0 (package gstreamer1.0-tools) did not run";

    // An element is taken to exist when the --exists run returns a value.
    auto has_element = [&](const std::string& name) { return inspect({ "--exists", name }).has_value(); };
    // The same audio rule as the probe's: the autoaudiosink chooser plus one of four sinks.
    const bool sink = has_element("autoaudiosink")
        && (has_element("pulsesink") || has_element("alsasink") || has_element("pipewiresink")
            || has_element("oss4sink"));
    // An H.264 decoder: any element named for h264 and decoding, whatever plugin it comes from.
    bool h264 = false;
    std::istringstream lines(*elements);
    // Reads lines of the form "plugin: element: description". The element is the text between the
    // first and second colon, left untrimmed, which a substring search doesn't need. Lines with
    // fewer than two colons are skipped.
    for (std::string line; std::getline(lines, line);) {
        auto colon = line.find(':');
        auto second = colon == std::string::npos ? std::string::npos : line.find(':', colon + 1);
        if (second == std::string::npos)
            continue;
        std::string element = line.substr(colon + 1, second - colon - 1);
        if (element.find("h264") != std::string::npos && element.find("dec") != std::string::npos)
            h264 = true;
    }

    // A fresh probe, not the cached one, so the comparison is against the machine's present
    // plugins.
    const MediaSupport probed = probe_gstreamer_plugins();
    EXPECT_EQ(probed.audio_sink, sink) << "gst-inspect-1.0 says audio output " << sink;
    EXPECT_EQ(probed.h264, h264) << "gst-inspect-1.0 says H.264 decoder " << h264 << "\n" << *elements;
    // The oracle for video is audio output and an H.264 decoder together, matching the rule the
    // case table shows.
    EXPECT_EQ(probed.video, sink && h264);
}
