/*
 * Implements MusicState, which keeps an optional MusicPlayer behind one mutex and turns each page
 * command into orders sent over a channel to a detached music thread. install_player creates the
 * channel, the shared current-track index and the playing flag, starts the thread and queues the
 * opening orders. Every other method does nothing and answers a default while no player exists.
 * The playing flag and the current index are atomics shared with the thread, while volume and
 * muted live only here.
 */
#include "kelvane/audio/music.hpp"
#include "kelvane/core/log.hpp"
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <pthread.h>
#include <system_error>
#include <thread>

namespace kelvane {

MusicState::MusicState(MusicBackend backend)
    : backend_(std::move(backend))
{
}

PlaybackStatus MusicState::playback_status() const
{
    std::lock_guard lock(mutex_);
    if (!player_)
        return {};
    return { player_->volume, player_->muted, player_->playing->load() };
}

void MusicState::set_playing(bool playing)
{
    std::lock_guard lock(mutex_);
    if (!player_)
        return;
    // exchange returns the old value, so a Resume or Pause is sent only when the flag actually
    // changes; calling this with true twice sends one Resume.
    if (player_->playing->exchange(playing) != playing)
        player_->commands.send(playing ? MusicCommand(music::Resume {}) : MusicCommand(music::Pause {}));
}

bool MusicState::pause_for_game()
{
    std::lock_guard lock(mutex_);
    if (!player_)
        return false;
    // One exchange, so a toggle in between cannot make us report a pause we did not make.
    if (!player_->playing->exchange(false))
        return false;
    player_->commands.send(music::Pause {});
    return true;
}

void MusicState::resume_after_game() { set_playing(true); }

std::string MusicState::switch_song(std::string_view mode)
{
    std::lock_guard lock(mutex_);
    if (!player_)
        return {};
    const std::size_t n = player_->tracks.size();
    // current is written by the thread, so it is capped at the last index before use. With 3
    // tracks and current 1, next gives 2 and prev gives 0; prev from 0 gives (0 + 3 - 1) % 3 = 2.
    std::size_t i = std::min(n - 1, player_->current->load());
    if (mode == "next" || mode == "prev") {
        i = mode == "next" ? (i + 1) % n : (i + n - 1) % n;
        player_->commands.send(music::PlayTrack { i });
    }
    // Answers the title for the chosen index as soon as the order is sent, before the thread
    // updates current.
    return track_title(player_->tracks[i]);
}

bool MusicState::toggle_music()
{
    std::lock_guard lock(mutex_);
    if (!player_)
        return false;
    // The flag always flips here, so a toggle always sends an order.
    const bool now_playing = !player_->playing->load();
    player_->playing->store(now_playing);
    player_->commands.send(now_playing ? MusicCommand(music::Resume {}) : MusicCommand(music::Pause {}));
    return now_playing;
}

bool MusicState::toggle_volume()
{
    std::lock_guard lock(mutex_);
    if (!player_)
        return false;
    player_->muted = !player_->muted;
    // Muting sends 0 but keeps volume, so the next unmute sends the kept level again.
    player_->commands.send(music::SetVolume { player_->muted ? 0.0f : player_->volume });
    return player_->muted;
}

void MusicState::change_volume(double linear)
{
    std::lock_guard lock(mutex_);
    if (!player_)
        return;
    // Only the upper bound is applied here; the change_volume command clamps the lower bound and
    // NaN before calling.
    player_->volume = std::min(static_cast<float>(linear), 1.0f);
    // While muted, the new level is only recorded, and it is heard at the next unmute.
    if (!player_->muted)
        player_->commands.send(music::SetVolume { player_->volume });
}

MusicState::Setup MusicState::install_player(std::vector<std::filesystem::path> tracks, float volume, bool muted, bool playing)
{
    std::lock_guard lock(mutex_);
    if (player_)
        return Setup::AlreadyRunning;

    auto [sender, receiver] = make_channel<MusicCommand>();
    auto current = std::make_shared<std::atomic<std::size_t>>(0);
    auto playing_flag = std::make_shared<std::atomic<bool>>(playing);

    // tracks is copied into the thread's arguments because the player keeps its own list below.
    MusicThreadArgs args { std::move(receiver), tracks, current, playing_flag, backend_ };
    try {
        std::thread thread([args = std::move(args)]() mutable {
            pthread_setname_np(pthread_self(), "kelvane-music");
            run_music_thread(std::move(args));
        });
        // Nothing joins the thread; it serves orders until no Sender is left.
        thread.detach();
    } catch (const std::system_error& e) {
        // The player still records what the commands set; nothing is heard.
        log::debug(kMusicLogTarget, "could not start the music thread: {}", e.what());
    }

    volume = std::isnan(volume) ? 0.0f : std::clamp(volume, 0.0f, 1.0f);
    // The channel keeps order, so the thread sees SetVolume, then PlayTrack 0, then Pause when not
    // playing.
    sender.send(music::SetVolume { muted ? 0.0f : volume });
    sender.send(music::PlayTrack { 0 });
    if (!playing) {
        playing_flag->store(false);
        sender.send(music::Pause {});
    }
    // The player is recorded last, still under the lock, so no other call sees a partly built
    // player.
    player_ = MusicPlayer { std::move(sender), std::move(tracks), current, playing_flag, volume, muted };
    return Setup::Created;
}

// For example, 0.2f widens to 0.20000000298023224, but to_chars writes "0.2" and strtod turns that
// into the double 0.2.
double shortest_float_value(float value)
{
    // Infinity and NaN skip the text round trip and are only widened.
    if (!std::isfinite(value))
        return static_cast<double>(value);
    char text[64];
    // One byte is held back for the terminator written below.
    auto [end, ec] = std::to_chars(text, text + sizeof text - 1, value);
    if (ec != std::errc())
        return static_cast<double>(value);
    *end = '\0';
    // The double nearest to the float's shortest decimal prints as that same decimal.
    return std::strtod(text, nullptr);
}

} // namespace kelvane
