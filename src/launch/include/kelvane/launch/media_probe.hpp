#pragma once
// Whether the web view can play the animated background: GStreamer plugins for audio output and
// H.264 decoding, found by file name in the plugin folders. GStreamer itself is never loaded.
#include "kelvane/core/json.hpp"
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::launch {

struct MediaSupport {
    bool video = false; // audio_sink and h264
    bool audio_sink = false; // the sink chooser and a concrete sink
    bool h264 = false;

    bool operator==(const MediaSupport&) const = default;
};

// Plugin base names, matched anywhere in a file name. "libgstva." with its period matches the
// va plugin itself (libgstva.so) but no other plugin whose name goes on after "libgstva".
inline constexpr std::string_view kSinkChooserPlugins[] = { "libgstautodetect" };
inline constexpr std::string_view kAudioSinkPlugins[] = { "libgstpulse", "libgstalsa", "libgstpipewire", "libgstoss4" };
inline constexpr std::string_view kH264DecoderPlugins[]
    = { "libgstlibav", "libgstopenh264", "libgstvaapi", "libgstva." };

// Where the probe looks. `current()` takes the three GStreamer path variables from the
// environment, as raw bytes.
struct MediaProbeInputs {
    std::optional<std::string> gst_plugin_system_path_1_0;
    std::optional<std::string> gst_plugin_path_1_0;
    std::optional<std::string> gst_plugin_path;
    // Searched after the variables' folders, in order.
    std::vector<std::filesystem::path> system_dirs = default_system_dirs();

    static MediaProbeInputs current();
    // The multiarch folder of the architecture we are built for, then /usr/lib64, /usr/lib and
    // /usr/local/lib, each with "gstreamer-1.0".
    static std::vector<std::filesystem::path> default_system_dirs();
};

// The variables' ":"-separated pieces, then the system folders; only those that are folders
// (links followed) stay, in order, duplicates kept.
std::vector<std::filesystem::path> gstreamer_plugin_dirs(const MediaProbeInputs& inputs);

// Some entry of some folder has one of `names` in its file name. Folders that cannot be listed
// are passed over; the entry's type does not matter.
bool plugin_group_present(const std::vector<std::filesystem::path>& dirs, std::span<const std::string_view> names);

// Blocking folder listings on the caller's thread.
MediaSupport probe_gstreamer_plugins();
MediaSupport probe_gstreamer_plugins(const MediaProbeInputs& inputs);

// The probe of this process: the first caller runs it (others wait for it), every later call
// answers the same. Plugins installed meanwhile are seen after a restart.
MediaSupport cached_media_support();

// The answer of `media_support`: video, audioSink, h264 (in this order).
ojson media_support_json(const MediaSupport& support);

} // namespace kelvane::launch
