#pragma once
// The music player: its shared state, the page's music commands, the playlist and the thread
// that plays it.
#include "kelvane/audio/channel.hpp"
#include "kelvane/audio/clock.hpp"
#include "kelvane/audio/output.hpp"
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelvane {

class App;
class Dispatcher;

inline constexpr std::string_view kMusicLogTarget = "kelvane_launcher_lib::audio";
inline constexpr std::chrono::milliseconds kMusicTick { 250 };

// Orders to the music thread, handled in the order sent.
namespace music {
    struct PlayTrack {
        std::size_t index; // below the number of tracks
    };
    struct Pause { };
    struct Resume { };
    struct SetVolume {
        float volume; // 0.0 while muted
    };
}
using MusicCommand = std::variant<music::PlayTrack, music::Pause, music::Resume, music::SetVolume>;

// Where the music thread plays and what it waits on. The defaults are ALSA and the monotonic
// clock; tests swap both.
struct MusicBackend {
    OutputFactory open_output = open_alsa_output;
    std::shared_ptr<MusicClock> clock = std::make_shared<SteadyMusicClock>();
    // Called on the music thread as it ends (tests wait for it).
    std::function<void()> on_thread_end;
};

// What the music thread owns or shares.
struct MusicThreadArgs {
    Receiver<MusicCommand> commands;
    std::vector<std::filesystem::path> tracks; // never empty
    std::shared_ptr<std::atomic<std::size_t>> current; // written by the thread only
    std::shared_ptr<std::atomic<bool>> playing;
    MusicBackend backend;
};

// The thread's body: serves the orders until no sender is left.
void run_music_thread(MusicThreadArgs args);

struct MusicPlayer {
    Sender<MusicCommand> commands;
    std::vector<std::filesystem::path> tracks;
    std::shared_ptr<std::atomic<std::size_t>> current;
    std::shared_ptr<std::atomic<bool>> playing;
    float volume = 0.2f;
    bool muted = false;
};

struct PlaybackStatus {
    float volume = 0.0f;
    bool muted = false;
    bool playing = false;
    friend bool operator==(const PlaybackStatus&, const PlaybackStatus&) = default;
};

// The music player's shared state: empty until the first set-up that finds tracks, which fills
// it for the life of the process. Any thread may call these; the lock is never held across a
// settings write or a wait on the music thread.
class MusicState {
public:
    explicit MusicState(MusicBackend backend = {});

    PlaybackStatus playback_status() const;
    // Makes the playing flag `playing` and tells the thread, only when the flag changes. Writes
    // no setting.
    void set_playing(bool playing);
    // For the game launch: pauses the music when it plays and answers whether it did; the caller
    // resumes with `resume_after_game` only when it did. The stored setting is left untouched.
    bool pause_for_game();
    void resume_after_game();

    // The page's commands, without their settings writes (see register_music_commands).
    std::string switch_song(std::string_view mode);
    bool toggle_music();
    bool toggle_volume();
    void change_volume(double linear);

    enum class Setup { Created,
        AlreadyRunning };
    // Creates the player for `tracks` (not empty) unless one exists.
    Setup install_player(std::vector<std::filesystem::path> tracks, float volume, bool muted, bool playing);

private:
    MusicBackend backend_;
    mutable std::mutex mutex_;
    std::optional<MusicPlayer> player_;
};

// The playable files directly in `folder` (mp3, ogg, oga, wav, flac by name, any case), regular
// files after following links, sorted by name bytes. Empty when the folder cannot be listed.
std::vector<std::filesystem::path> list_music_folder(const std::filesystem::path& folder);

// The track's title: its file name less the last extension (".hidden.ogg" gives ".hidden"),
// invalid UTF-8 replaced by U+FFFD.
std::string track_title(const std::filesystem::path& track);

// The volume as the page reads it: the shortest decimal of the 32-bit value, as a double that
// JSON writes back in that same form (0.2, 1.0).
double shortest_float_value(float value);

// Body of `setup_music`: answers whether the folder holds music.
bool setup_music(App& app, MusicState& music);

// Installs the bodies of setup_music, music_status, switch_song, toggle_music, toggle_volume
// and change_volume. They take the MusicState registered in the app's states.
void register_music_commands(Dispatcher& dispatcher);

} // namespace kelvane
