#pragma once
// One pass of the DepotDownloader tool over the installed game, under the player's compatibility
// tool, with its output turned into progress on the page; and the pause that ends such a pass.
#include "kelvane/game/error.hpp"
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {
class App;
class Dispatcher;
}

namespace kelvane::game {

// The label each caller shows first.
inline constexpr std::string_view kPreparingDownloadLabel = "Preparing game download";
inline constexpr std::string_view kVerifyingLabel = "Verifying game files";
inline constexpr std::string_view kCheckingUpdatesLabel = "Checking for game updates";

// Process-wide, shared with pause_download. Every write is an exchange (sequentially consistent).
// The worker clears the flag before it publishes the id and takes the flag before it withdraws
// the id; the pause sets the flag before it signals. The id is also the tool's process group, and
// the tool stays unreaped while the id is published; the id's reading and the signal happen under
// one lock with its publishing and withdrawal, so the group can never belong to another process
// when a pause signals it.
extern std::atomic<std::uint32_t> depot_pid; // 0: no tool runs
extern std::atomic<bool> depot_pause_requested;

// The pause: raises the flag and kills the running tool's process group; false when no tool runs.
bool pause_depot_tool();

// Blocking: runs on the caller's task until the tool has ended and its output is read. Success
// writes .kelvane_depot; a pause ends it as GameError::Kind::Paused. Takes no busy guard and never
// locks AppState: every caller holds the busy mark already.
GameResult<void> game_file_worker(App& app, std::string_view label);

// The progress state of one run, owned by the worker and lent to parse_depot_progress per line.
struct DepotProgress {
    using Clock = std::chrono::steady_clock;
    // The monotonic clock; tests replace it.
    using Now = std::function<Clock::time_point()>;

    DepotProgress(App& app, Now now = Clock::now);

    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::string phase = "Downloading"; // or "Verifying", "Allocating space for"
    Clock::time_point last_emit; // a second before the reading started, so the first progress shows
    std::deque<std::string> recent_lines; // the last three status lines, oldest first
    App& app;
    Now now;
};

// One line of the tool: a progress line updates the counts and is shown at most once per 50 ms;
// any other line is a status line, shown at once and kept among the recent lines.
void parse_depot_progress(DepotProgress& progress, std::string line);

// The tool's output lines on their way from the two reading tasks to the worker: bounded (the
// tool blocks on its full pipe when the worker falls behind), first in first out. Any thread.
class DepotLineChannel {
public:
    static constexpr std::size_t kCapacity = 64;
    explicit DepotLineChannel(int senders);

    // Queues the lines in order (and empties `lines`), waiting for room while the channel is full;
    // false once the receiver closed it (the rest are dropped).
    bool send(std::vector<std::string>& lines);
    // A sender is done; the channel reads as closed when all are done and every line is taken.
    void sender_done();
    // Receiver side: senders fail from now on, and queued lines are dropped.
    void close();

    // Receiver side: moves every queued line to `out` (appended), waiting until there is one, the
    // channel is closed (false), `deadline` passes (true with nothing taken), or `wake` answers
    // true (it is checked under the channel's lock; call `notify` after changing what it reads).
    bool take_all(std::deque<std::string>& out, std::chrono::steady_clock::time_point deadline,
        const std::function<bool()>& wake = {});
    void notify();

private:
    std::mutex mutex_;
    std::condition_variable readable_;
    std::condition_variable writable_;
    std::deque<std::string> lines_;
    int senders_;
    bool closed_ = false;
    bool receiver_waiting_ = false;
    int senders_waiting_ = 0;
};

// What a reading task keeps of one line, in bytes. The depot tool's lines are a path and two
// counts, far shorter; a tool that writes without line breaks must not grow the launcher with it.
inline constexpr std::size_t kMaxDepotLine = 64 * 1024;

// Body of a reading task: reads `stream` through an 8192-byte buffer, splits it at line feeds,
// keeps the first kMaxDepotLine bytes of a longer line (the rest up to its line feed is dropped),
// decodes lossily as UTF-8, trims, drops empty lines and sends the rest. Ends at the end of the
// stream, on a read error, when the channel is closed, or as soon as `cancel` (a descriptor that
// turns readable) fires, so a pipe held open by a leftover process never holds it. The lines of
// one read are sent together, and after a read that emptied the pipe it waits a millisecond, so
// a tool that prints fast is not woken up for every line. Closes nothing; marks its sender done
// on the way out.
void forward_progress(int stream, int cancel, DepotLineChannel& channel);

// Installs the bodies of pause_download and verify_and_repair_game_files.
void register_depot_commands(Dispatcher& dispatcher);

} // namespace kelvane::game
