#pragma once
// The progress events of the long operations (download, extraction, depot tool, staging): `progressStatus` ([done,total,"label"]),
// `progressBar` and `progressPausable` (a bare boolean each). Any thread may send them; a failure
// to deliver is ignored by the application handle.
#include "kelvane/core/json.hpp"
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane {

class App;

inline constexpr std::string_view kProgressStatusEvent = "progressStatus";
inline constexpr std::string_view kProgressBarEvent = "progressBar";
inline constexpr std::string_view kProgressPausableEvent = "progressPausable";

// [done,total,"label"]; total 0 means not known yet.
json progress_status_payload(std::uint64_t done, std::uint64_t total, std::string_view label);

void emit_progress_status(App& app, std::uint64_t done, std::uint64_t total, std::string_view label);
void emit_progress_bar(App& app, bool visible);
void emit_progress_pausable(App& app, bool pausable);

// Rate limit for streamed transfers: at most one status per interval on the monotonic clock.
// Statuses offered in between are coalesced: only the newest is kept, and `flush` sends it, so
// the page always ends on the true last figure. One owner thread; not shared.
class ProgressThrottle {
public:
    using Clock = std::chrono::steady_clock;
    ProgressThrottle(App& app, std::string label, std::chrono::milliseconds interval);

    void update(std::uint64_t done, std::uint64_t total, Clock::time_point now = Clock::now());
    // Sends the status held back by the limit, if any.
    void flush();
    // Starts an interval without sending: the first update waits for it like every later one.
    void start_interval(Clock::time_point now = Clock::now());
    // Sends now, whatever the limit (e.g. the first status of a stage).
    void send(std::uint64_t done, std::uint64_t total, Clock::time_point now = Clock::now());

private:
    App& app_;
    std::string label_;
    std::chrono::milliseconds interval_;
    std::optional<Clock::time_point> last_sent_;
    struct Pending {
        std::uint64_t done;
        std::uint64_t total;
    };
    std::optional<Pending> pending_;
};

} // namespace kelvane
