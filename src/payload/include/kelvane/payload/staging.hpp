#pragma once
// Bringing the official launcher's client files and music tracks to the machine: manifest,
// download, signature check, extraction, and the move into the payload and music folders.
#include "kelvane/core/events.hpp"
#include "kelvane/core/fd.hpp"
#include "kelvane/payload/payload_error.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace kelvane {
class App;
class Dispatcher;
}

namespace kelvane::payload {

// Blocking: runs on the caller's task. True when this run placed files, false when the staged
// files are fresh or already the published version (then nothing was requested or written).
// Every caller holds the busy mark, so two stagings never run at once. It first removes the
// temporary folders that no staging holds any more, and the temporaries that killed saves of the
// version marker and killed copies left in the payload and music folders.
tl::expected<bool, PayloadError> stage_official_files(App& app);

// stage_official_files for the install and launch flows: sends musicStaged when files were placed,
// logs a failure as a warning and never fails.
void try_stage_official_payload(App& app);

// Sends musicStaged (payload null); the page answers it by setting the music up again.
void emit_music_staged(App& app);

// Installs the body of stage_official_payload. `refresh` derives and publishes the launcher state
// after a staging that succeeded.
void register_payload_commands(Dispatcher& dispatcher, RefreshLauncherState refresh);

inline constexpr std::string_view kMusicStagedEvent = "musicStaged";
inline constexpr std::string_view kStagedText = "Game files staged from the official launcher.";
inline constexpr std::string_view kUpToDateText = "Already up to date with the official launcher.";

// Progress labels, in the order the page sees them.
inline constexpr std::string_view kContactingLabel = "Contacting the official download server";
inline constexpr std::string_view kDownloadingLabel = "Downloading the official launcher";
inline constexpr std::string_view kVerifyingLabel = "Verifying the official launcher";
inline constexpr std::string_view kExtractingLabel = "Extracting game files from the official launcher";

// A marker younger than this means the staged files were checked recently enough.
inline constexpr std::chrono::seconds kFreshFor { 21600 };
// The largest download accepted, announced or received.
inline constexpr std::uint64_t kLargestDownload = 629145600;
inline constexpr std::chrono::milliseconds kDownloadProgressInterval { 100 };
// A manifest is a few hundred bytes; anything this long is not one.
inline constexpr std::size_t kLargestManifest = 1u << 20;

struct OfficialManifest {
    std::string version; // as received, not trimmed
    std::string url;
    std::string signature; // base64 of the whole .minisig file
};

// The manifest from its body: BackendUnreachable when it is not JSON, otherwise the two texts of a
// manifest that lacks the Linux build or one of its three strings.
tl::expected<OfficialManifest, PayloadError> read_official_manifest(std::string_view body);

// `payload` in the application data folder.
std::filesystem::path payload_folder(App& app);
// .official_version in the payload folder: the version of the last complete staging; its
// modification time is the last successful check against the manifest.
std::filesystem::path official_version_path(App& app);
// All five client files are regular files (links followed) of at least one byte.
bool payload_complete(App& app);
bool payload_complete(const std::filesystem::path& folder);

// Sets the modification time of an existing file to now (access time unchanged); never creates
// one. Answers the error number on failure.
tl::expected<void, int> touch_file(const std::filesystem::path& file);

// Moves every entry of `source` into `destination` under its name, replacing what is there, and
// answers the names it moved in the order it met them. A symbolic link at the destination is
// replaced itself; nothing is written through it. A source that cannot be listed to its end
// (a missing one included) fails like a move that fails, with the entries moved so far left
// moved. Answers the failure's text.
tl::expected<std::vector<std::string>, std::string> copy_staged_tree(
    const std::filesystem::path& source, const std::filesystem::path& destination);

// The most names TempStagingFolder::create tries before it gives up.
inline constexpr int kTempFolderAttempts = 100;

// A private folder (mode 0700 from its creation) in TMPDIR, else /tmp, named
// kelvane-official-<pid>-<nanoseconds>. The guard holds an exclusive flock on it (a descriptor
// closed on exec) until the folder is removed with everything in it, when the guard goes; where
// the file system refuses the lock, it goes on without one.
class TempStagingFolder {
public:
    // Never waits for a lock. A name whose folder someone else removes or locks before the guard
    // holds it is given up for the next one. Answers the I/O error's text when the folder cannot
    // be made, or the last one's after kTempFolderAttempts names.
    static tl::expected<TempStagingFolder, std::string> create();

    TempStagingFolder(TempStagingFolder&& other) noexcept;
    TempStagingFolder& operator=(TempStagingFolder&&) = delete;
    TempStagingFolder(const TempStagingFolder&) = delete;
    TempStagingFolder& operator=(const TempStagingFolder&) = delete;
    ~TempStagingFolder();

    const std::filesystem::path& path() const { return path_; }

private:
    TempStagingFolder(std::filesystem::path path, Fd lock)
        : path_(std::move(path))
        , lock_(std::move(lock))
    {
    }
    std::filesystem::path path_;
    Fd lock_;
};

} // namespace kelvane::payload
