/*
 * Registers the page's music commands with the dispatcher and sets up the player from stored
 * settings. Each command body is wrapped by with_music, which looks up the MusicState in the app's
 * states and answers an error when none is registered. Inside a body the MusicState method runs
 * first and the matching setting is written afterwards. setup_music reads the music folder and
 * three stored settings, lists the tracks, and installs a player only when the folder holds music.
 */
#include "kelvane/audio/music.hpp"
#include "kelvane/core/app.hpp"
#include "kelvane/core/dispatcher.hpp"
#include "kelvane/core/log.hpp"
#include "kelvane/core/settings.hpp"
#include <algorithm>
#include <cmath>

namespace kelvane {

namespace {

    // Page volume values are divided by this: a page value of 25 gives 25 / 50 = 0.5 linear, and
    // 75 gives 1.5, which is clamped to 1.0.
    constexpr double kPageVolumeScale = 50.0;
    constexpr double kDefaultVolume = 0.2;

    // The settings store writes are made after MusicState's lock is released: each MusicState
    // call below returns before its setting is written.
    template <class Body>
    CommandBody with_music(Body body)
    {
        // The lambda captures body by value, so the command body stays valid after with_music
        // returns.
        return [body](CommandInput& input) -> CommandResult {
            auto music = input.app.states().get<MusicState>();
            if (!music)
                return tl::unexpected(CommandError::message("The music player is not available."));
            return body(input, *music);
        };
    }

} // namespace

bool setup_music(App& app, MusicState& music)
{
    const auto folder = music_dir(app);
    const double stored_volume = setting_number(app, "current_volume", kDefaultVolume);
    const bool muted = setting_bool(app, "sound_is_muted", false);
    const bool playing = setting_bool(app, "music_is_playing", true);

    auto tracks = list_music_folder(folder);
    // An empty or unlistable folder answers false and installs nothing.
    if (tracks.empty()) {
        log::info(kMusicLogTarget, "no playable music in {}", folder.string());
        return false;
    }
    // Clamped as a double: a stored 1e300 does not fit a float.
    const float volume = static_cast<float>(std::isnan(stored_volume) ? 0.0 : std::clamp(stored_volume, 0.0, 1.0));
    // When a player already exists, install_player keeps it unchanged and this still answers true.
    music.install_player(std::move(tracks), volume, muted, playing);
    return true;
}

void register_music_commands(Dispatcher& dispatcher)
{
    dispatcher.set_body("setup_music", with_music([](CommandInput& input, MusicState& music) -> CommandResult {
        return ojson(setup_music(input.app, music));
    }));

    dispatcher.set_body("music_status", with_music([](CommandInput&, MusicState& music) -> CommandResult {
        const auto status = music.playback_status();
        // Answered as [volume, muted, playing], with the volume passed through
        // shortest_float_value so that 0.2f reads back as 0.2.
        return ojson::array({ shortest_float_value(status.volume), status.muted, status.playing });
    }));

    dispatcher.set_body("switch_song", with_music([](CommandInput& input, MusicState& music) -> CommandResult {
        // A missing mode becomes empty, which switch_song treats as a query: it answers the
        // current title and sends no order.
        const std::string mode = input.opt_text("mode").value_or("");
        std::string title = music.switch_song(mode);
        // Only the stored setting is changed here, because switch_song leaves the in-memory
        // playing flag as it is.
        if (mode == "next" || mode == "prev")
            set_setting(input.app, "music_is_playing", true);
        return ojson(std::move(title));
    }));

    dispatcher.set_body("toggle_music", with_music([](CommandInput& input, MusicState& music) -> CommandResult {
        const bool playing = music.toggle_music();
        set_setting(input.app, "music_is_playing", playing);
        return ojson(playing);
    }));

    dispatcher.set_body("toggle_volume", with_music([](CommandInput& input, MusicState& music) -> CommandResult {
        const bool muted = music.toggle_volume();
        set_setting(input.app, "sound_is_muted", muted);
        return ojson(muted);
    }));

    dispatcher.set_body("change_volume", with_music([](CommandInput& input, MusicState& music) -> CommandResult {
        double v = input.number("volume") / kPageVolumeScale;
        // A NaN ratio becomes 0; otherwise the ratio is kept within [0, 1], so -10 / 50 gives 0.
        v = std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0);
        music.change_volume(v);
        // Without commit, the new volume is applied but not stored.
        if (input.opt_bool("commit").value_or(false))
            set_setting(input.app, "current_volume", std::round(v * 1000.0) / 1000.0);
        return ojson(nullptr);
    }));
}

} // namespace kelvane
