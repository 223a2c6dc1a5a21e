/*
 * Works out which GStreamer plugin groups the process could load. It lists the folders named in
 * the three GStreamer path variables, then the fixed system folders, and keeps only those that
 * exist as directories. It then looks in each folder for a file whose name contains one of a
 * group's names. probe_gstreamer_plugins combines three groups: the audio sink counts only when
 * both the sink chooser and a concrete sink are found, and video needs the audio sink plus an
 * H.264 decoder. cached_media_support probes once per process, and media_support_json turns a
 * result into an object with the keys video, audioSink and h264.
 */
#include "kelvane/launch/media_probe.hpp"
#include "env_var.hpp"

#include <dirent.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace kelvane::launch {
using detail::env_var;

namespace {

#if defined(__x86_64__)
    // Picks the Debian-style multiarch folder name used by default_system_dirs; an architecture
    // not listed stops the build rather than guessing a folder.
    constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
    constexpr const char* kArch = "aarch64";
#elif defined(__riscv) && __riscv_xlen == 64
    constexpr const char* kArch = "riscv64";
#else
#error "name the multiarch folder of this architecture"
#endif

    // Pieces are appended in order and empty pieces are kept, so "a::b" adds "a", "" and "b", and
    // a set but empty variable adds one empty path; is_dir later drops these because stat of an
    // empty path fails. An unset variable adds nothing.
    void append_pieces(std::vector<fs::path>& out, const std::optional<std::string>& var)
    {
        if (!var)
            return;
        std::string_view rest = *var;
        for (;;) {
            std::size_t colon = rest.find(':');
            out.emplace_back(rest.substr(0, colon));
            if (colon == std::string_view::npos)
                return;
            rest.remove_prefix(colon + 1);
        }
    }

    // stat follows symbolic links, so a link to a folder counts as a folder.
    bool is_dir(const fs::path& p)
    {
        struct stat st { };
        return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }

    // The names are ASCII, so a match on the raw bytes is the match on the name as text with any
    // invalid UTF-8 replaced: the replacement never touches ASCII bytes.
    bool name_matches(std::string_view file_name, std::span<const std::string_view> names)
    {
        // A substring test anywhere in the file name, so a name only has to appear inside the
        // plugin's file name; an empty names span never matches.
        for (std::string_view n : names)
            if (file_name.find(n) != std::string_view::npos)
                return true;
        return false;
    }

} // namespace

// On x86_64 the first entry is /usr/lib/x86_64-linux-gnu/gstreamer-1.0; these folders are searched
// after every folder taken from the variables.
std::vector<fs::path> MediaProbeInputs::default_system_dirs()
{
    return {
        fs::path("/usr/lib/") / (std::string(kArch) + "-linux-gnu/gstreamer-1.0"),
        "/usr/lib64/gstreamer-1.0",
        "/usr/lib/gstreamer-1.0",
        "/usr/local/lib/gstreamer-1.0",
    };
}

// Reads the environment at call time; only the three variables are filled here, and system_dirs
// keeps whatever a fresh MediaProbeInputs holds.
MediaProbeInputs MediaProbeInputs::current()
{
    MediaProbeInputs in;
    in.gst_plugin_system_path_1_0 = env_var("GST_PLUGIN_SYSTEM_PATH_1_0");
    in.gst_plugin_path_1_0 = env_var("GST_PLUGIN_PATH_1_0");
    in.gst_plugin_path = env_var("GST_PLUGIN_PATH");
    return in;
}

// The order is GST_PLUGIN_SYSTEM_PATH_1_0, GST_PLUGIN_PATH_1_0, GST_PLUGIN_PATH, then system_dirs.
// Duplicates are not removed, so a folder may be listed twice and scanned twice.
std::vector<fs::path> gstreamer_plugin_dirs(const MediaProbeInputs& inputs)
{
    std::vector<fs::path> candidates;
    append_pieces(candidates, inputs.gst_plugin_system_path_1_0);
    append_pieces(candidates, inputs.gst_plugin_path_1_0);
    append_pieces(candidates, inputs.gst_plugin_path);
    candidates.insert(candidates.end(), inputs.system_dirs.begin(), inputs.system_dirs.end());
    std::erase_if(candidates, [](const fs::path& p) { return !is_dir(p); });
    return candidates;
}

// Folders are tried in the given order and the first matching entry anywhere ends the search. A
// folder that cannot be opened is skipped. The directory stream is closed before returning in both
// the found and not-found cases.
bool plugin_group_present(const std::vector<fs::path>& dirs, std::span<const std::string_view> names)
{
    for (const fs::path& dir : dirs) {
        DIR* d = ::opendir(dir.c_str());
        if (!d)
            continue;
        bool found = false;
        while (dirent* e = ::readdir(d)) {
            if (name_matches(e->d_name, names)) {
                found = true;
                break;
            }
        }
        ::closedir(d);
        if (found)
            return true;
    }
    return false;
}

// Builds its inputs from the current environment, so each call sees the variables as they are at
// that moment.
MediaSupport probe_gstreamer_plugins() { return probe_gstreamer_plugins(MediaProbeInputs::current()); }

MediaSupport probe_gstreamer_plugins(const MediaProbeInputs& inputs)
{
    const auto dirs = gstreamer_plugin_dirs(inputs);
    MediaSupport s;
    // The concrete sinks count only behind the chooser, so without it they are not looked for.
    s.audio_sink = plugin_group_present(dirs, kSinkChooserPlugins) && plugin_group_present(dirs, kAudioSinkPlugins);
    s.h264 = plugin_group_present(dirs, kH264DecoderPlugins);
    s.video = s.audio_sink && s.h264;
    return s;
}

// Later changes to the GStreamer variables or plugin folders are not seen, because the first
// probe's result is kept for the whole process.
MediaSupport cached_media_support()
{
    // Initialised once under the language's guard: concurrent first readers wait for the probe.
    static const MediaSupport probed = probe_gstreamer_plugins();
    return probed;
}

ojson media_support_json(const MediaSupport& support)
{
    ojson out = ojson::object();
    out["video"] = support.video;
    out["audioSink"] = support.audio_sink;
    out["h264"] = support.h264;
    return out;
}

} // namespace kelvane::launch
