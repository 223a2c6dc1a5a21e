/*
 * Sends progress events to the page: status events as [done, total, label] arrays, plus flags for
 * bar visibility and pausability. ProgressThrottle sends at most one status event per interval.
 * Updates that arrive within the interval are held as the pending value, `flush` sends the latest
 * held value, and `start_interval` restarts the interval without sending anything.
 */
#include "kelvane/core/progress.hpp"

#include "kelvane/core/app.hpp"

namespace kelvane {

json progress_status_payload(std::uint64_t done, std::uint64_t total, std::string_view label)
{
    return json::array({ done, total, std::string(label) });
}

void emit_progress_status(App& app, std::uint64_t done, std::uint64_t total, std::string_view label)
{
    app.emit(kProgressStatusEvent, progress_status_payload(done, total, label));
}

void emit_progress_bar(App& app, bool visible) { app.emit(kProgressBarEvent, json(visible)); }

void emit_progress_pausable(App& app, bool pausable) { app.emit(kProgressPausableEvent, json(pausable)); }

ProgressThrottle::ProgressThrottle(App& app, std::string label, std::chrono::milliseconds interval)
    : app_(app)
    , label_(std::move(label))
    , interval_(interval)
{
}

void ProgressThrottle::update(std::uint64_t done, std::uint64_t total, Clock::time_point now)
{
    // The first update always sends, because last_sent_ is empty. With a 100 ms interval, updates
    // at 0, 40 and 100 ms send, hold, and send.
    if (last_sent_ && now - *last_sent_ < interval_) {
        pending_ = Pending { done, total };
        return;
    }
    send(done, total, now);
}

void ProgressThrottle::send(std::uint64_t done, std::uint64_t total, Clock::time_point now)
{
    pending_.reset();
    // Every send, held or direct, restarts the interval.
    last_sent_ = now;
    emit_progress_status(app_, done, total, label_);
}

void ProgressThrottle::start_interval(Clock::time_point now)
{
    pending_.reset();
    last_sent_ = now;
}

void ProgressThrottle::flush()
{
    if (!pending_)
        return;
    auto p = *pending_;
    // A flushed value is stamped with the current clock, not with the time of the held update.
    send(p.done, p.total, Clock::now());
}

} // namespace kelvane
