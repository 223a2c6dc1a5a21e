/*
 * Runs the music player on its own thread. It opens an audio output through the backend's factory,
 * attaches a sink, and has MusicLoop serve commands until every sender is gone. MusicLoop waits on
 * the command receiver with a tick deadline. A message goes to the matching handle overload, and a
 * timeout goes to tick(), which moves to the next track once a playing sink has drained. The loop
 * and its callers share the current index and playing flag through args. If there is no output or
 * no sink, commands are still drained until the channel closes.
 */
#include "kelvane/audio/music.hpp"
#include "kelvane/core/log.hpp"

namespace kelvane {

namespace {

    // Messages to a player without sound are read and dropped until the last sender is gone.
    void discard_until_closed(Receiver<MusicCommand>& commands)
    {
        while (commands.receive().status != Receiver<MusicCommand>::Status::Closed) { }
    }

    class MusicLoop {
    public:
        // Keeps references only, so args and sink must outlive run(). In run_music_thread both
        // live until after run() returns.
        MusicLoop(MusicThreadArgs& args, Sink& sink)
            : args_(args)
            , sink_(sink)
        {
        }

        void run()
        {
            MusicClock& clock = *args_.backend.clock;
            for (;;) {
                // A fresh deadline per wait: orders keep pushing the next-track check back.
                auto received = args_.commands.receive_until(clock, clock.now() + kMusicTick);
                switch (received.status) {
                case Receiver<MusicCommand>::Status::Closed:
                    return;
                case Receiver<MusicCommand>::Status::Message:
                    // std::visit calls the handle overload that matches the command's alternative.
                    // Each alternative of MusicCommand needs an overload here, or this does not
                    // compile.
                    std::visit([this](const auto& order) { handle(order); }, *received.message);
                    break;
                case Receiver<MusicCommand>::Status::Timeout:
                    tick();
                    break;
                }
            }
        }

    private:
        void handle(const music::PlayTrack& order)
        {
            // An out-of-range index is ignored and leaves current and playing unchanged. With 3
            // tracks, index 3 is dropped.
            if (order.index >= args_.tracks.size())
                return;
            args_.current->store(order.index);
            args_.playing->store(true);
            // Emptying the queue first stops the new track from being queued behind the one still
            // playing.
            sink_.stop();
            load(order.index);
        }
        void handle(const music::Pause&)
        {
            sink_.pause();
            args_.playing->store(false);
        }
        void handle(const music::Resume&)
        {
            sink_.play();
            args_.playing->store(true);
        }
        void handle(const music::SetVolume& order) { sink_.set_volume(order.volume); }

        // An empty sink while playing means the track ended or could not be loaded.
        void tick()
        {
            // If the sink is paused by flag or still has audio queued, there is nothing to
            // advance.
            if (!args_.playing->load() || !sink_.empty())
                return;
            // Wraps around the list. With 3 tracks and current 2, next is (2+1)%3 = 0.
            const std::size_t next = (args_.current->load() + 1) % args_.tracks.size();
            args_.current->store(next);
            sink_.stop();
            load(next);
        }

        void load(std::size_t index)
        {
            const auto& path = args_.tracks[index];
            auto source = open_track(path);
            if (!source) {
                if (source.error().kind == TrackError::Kind::Open)
                    log::warn(kMusicLogTarget, "could not open {}: {}", path.string(), source.error().message);
                else
                    log::warn(kMusicLogTarget, "could not decode {}: {}", path.string(), source.error().message);
                // A failed load leaves the sink empty, so while playing, the next tick skips on to
                // the following track.
                return;
            }
            sink_.append(std::move(*source));
            // A track loaded while paused is heard.
            sink_.play();
        }

        MusicThreadArgs& args_;
        Sink& sink_;
    };

} // namespace

void run_music_thread(MusicThreadArgs args)
{
    {
        // A missing factory becomes a failure result, so it takes the same path as a failing one.
        Result<std::unique_ptr<AudioOutput>> output = args.backend.open_output
            ? args.backend.open_output()
            : Result<std::unique_ptr<AudioOutput>>(fail("no output factory"));
        if (!output) {
            log::warn(kMusicLogTarget, "no audio output device; music disabled");
            log::debug(kMusicLogTarget, "audio output: {}", output.error().message);
            discard_until_closed(args.commands);
        } else if (auto sink = (*output)->attach_sink(); !sink) {
            discard_until_closed(args.commands);
        } else {
            // Returns only once the command channel reports Closed.
            MusicLoop(args, **sink).run();
            // The sink goes before the output that plays it.
            sink->reset();
        }
    }
    // Runs on every path, after the block has released both the sink and the output.
    if (args.backend.on_thread_end)
        args.backend.on_thread_end();
}

} // namespace kelvane
