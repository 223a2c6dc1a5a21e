#include "kelvane/game/depot.hpp"

#include "kelvane/compat/command.hpp"
#include "kelvane/core/progress.hpp"
#include "kelvane/core/settings.hpp"
#include "kelvane/core/text.hpp"
#include "kelvane/game/markers.hpp"
#include "kelvane/game/payload_files.hpp"
#include "seams.hpp"
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace kelvane::game {

std::atomic<std::uint32_t> depot_pid { 0 };
std::atomic<bool> depot_pause_requested { false };

namespace {

    // Held across a pause's read of the id and its signal, and around the id's publishing and
    // withdrawal; never while waiting on anything.
    std::mutex depot_signal_mutex;

    using Clock = std::chrono::steady_clock;

    constexpr std::string_view kSeparator = "!!!!!";
    constexpr auto kProgressInterval = 50ms;
    constexpr auto kDrainTime = 200ms;
    constexpr std::size_t kReadBuffer = 8192;
    constexpr int kCoalesceMs = 1;
    constexpr std::size_t kRecentLines = 3;
    constexpr std::string_view kUnsyncedText
        = "{} could not be fetched from the official launcher. Check your connection, then "
          "use Settings \u2192 Get files from the official launcher.";

    // An unsigned decimal count that fits in 64 bits, blanks around it and one leading "+" allowed.
    std::optional<std::uint64_t> parse_count(std::string_view piece)
    {
        const std::string trimmed = trim_unicode(piece);
        std::string_view digits = trimmed;
        if (!digits.empty() && digits.front() == '+')
            digits.remove_prefix(1);
        if (digits.empty() || digits.front() < '0' || digits.front() > '9')
            return std::nullopt;
        std::uint64_t value = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (ec != std::errc() || end != digits.data() + digits.size())
            return std::nullopt;
        return value;
    }

    struct ProgressLine {
        std::uint64_t done;
        std::uint64_t total;
        std::string_view name;
    };

    std::optional<ProgressLine> progress_line(std::string_view line)
    {
        const std::size_t first = line.find(kSeparator);
        if (first == std::string_view::npos)
            return std::nullopt;
        const std::size_t second = line.find(kSeparator, first + kSeparator.size());
        if (second == std::string_view::npos)
            return std::nullopt;
        auto done = parse_count(line.substr(0, first));
        auto total = parse_count(line.substr(first + kSeparator.size(), second - first - kSeparator.size()));
        if (!done || !total)
            return std::nullopt;
        std::string_view path = line.substr(second + kSeparator.size());
        path = path.substr(0, path.find(kSeparator));
        const std::size_t slash = path.find_last_of("/\\");
        return ProgressLine { *done, *total, slash == std::string_view::npos ? path : path.substr(slash + 1) };
    }

    // `word` is the line's first word: it follows any leading white space and ends the line or
    // is followed by white space.
    bool first_word_is(std::string_view line, std::string_view word)
    {
        const std::string text = trim_unicode_start(line);
        if (!std::string_view(text).starts_with(word))
            return false;
        const std::string_view rest = std::string_view(text).substr(word.size());
        return rest.empty() || trim_unicode_start(rest).size() != rest.size();
    }

    // "exit status: 1", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
    std::string exit_description(const siginfo_t& info)
    {
        if (info.si_code == CLD_EXITED)
            return fmt::format("exit status: {}", info.si_status);
        std::string text = fmt::format("signal: {}", info.si_status);
        if (const char* name = ::sigabbrev_np(info.si_status))
            text += fmt::format(" (SIG{})", name);
        if (info.si_code == CLD_DUMPED)
            text += " (core dumped)";
        return text;
    }

    // Created, or truncated to empty with a new modification time.
    GameResult<void> write_depot_marker(const fs::path& game)
    {
        const fs::path marker = game / kDepotMarkerName;
        int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            return game_fail(from_io_error(IoError::from_errno(errno)));
        const struct timespec times[2] = { { 0, UTIME_OMIT }, { 0, UTIME_NOW } };
        (void)::futimens(fd, times);
        if (::close(fd) != 0 && errno != EINTR)
            return game_fail(from_io_error(IoError::from_errno(errno)));
        return {};
    }

    // One started tool with its two reading tasks and the task that notices its end. Whatever
    // way the worker leaves, the destructor closes the channel, stops the readers, withdraws the
    // published id, kills the tool's whole group if it still runs, and only then reaps the tool:
    // until that moment the id (and so the group id) cannot be handed to another process.
    class ToolRun {
    public:
        enum class State { Running, Ended, WaitFailed };

        explicit ToolRun(const Child& child)
            : pid_(child.pid)
            , out_fd_(child.out_fd)
            , err_fd_(child.err_fd)
        {
        }
        ToolRun(const ToolRun&) = delete;
        ToolRun& operator=(const ToolRun&) = delete;

        ~ToolRun()
        {
            channel_.close();
            if (cancel_fd_ >= 0) {
                const std::uint64_t one = 1;
                (void)!::write(cancel_fd_, &one, sizeof one);
            }
            if (published_) {
                std::lock_guard lock(depot_signal_mutex);
                depot_pid.exchange(0);
            }
            if (state_.load() == State::Running)
                ::kill(-pid_, SIGKILL);
            if (watcher_.joinable())
                watcher_.join();
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) { }
            for (auto* reader : { &out_reader_, &err_reader_ })
                if (reader->joinable())
                    reader->join();
            for (int fd : { out_fd_, err_fd_, cancel_fd_ })
                if (fd >= 0)
                    ::close(fd);
        }

        pid_t pid() const { return pid_; }

        // May throw std::system_error (no descriptor, no thread); the destructor still cleans up.
        void start()
        {
            {
                std::lock_guard lock(depot_signal_mutex);
                depot_pause_requested.exchange(false);
                depot_pid.exchange(static_cast<std::uint32_t>(pid_));
            }
            published_ = true;

            cancel_fd_ = ::eventfd(0, EFD_CLOEXEC);
            if (cancel_fd_ < 0)
                throw std::system_error(errno, std::system_category());
            watcher_ = std::thread([this] { watch(); });
            out_reader_ = std::thread([this] { forward_progress(out_fd_, cancel_fd_, channel_); });
            err_reader_ = std::thread([this] { forward_progress(err_fd_, cancel_fd_, channel_); });
        }

        // Hands every line to `line` until the tool's end is noticed; lines that are ready are
        // taken before the end is looked at.
        template <class OnLine> State read_until_end(OnLine&& line)
        {
            std::deque<std::string> batch;
            bool open = true;
            auto ended = [this] { return state_.load() != State::Running; };
            while (true) {
                if (open) {
                    open = channel_.take_all(batch, Clock::time_point::max(), ended);
                    for (auto& l : batch)
                        line(std::move(l));
                    batch.clear();
                } else {
                    watcher_.join();
                }
                if (State s = state_.load(); s != State::Running)
                    return s;
            }
        }

        // Lines until the channel closes or the fixed deadline passes.
        template <class OnLine> void drain(Clock::time_point deadline, OnLine&& line)
        {
            std::deque<std::string> batch;
            for (bool open = true; open && Clock::now() < deadline;) {
                open = channel_.take_all(batch, deadline);
                for (auto& l : batch)
                    line(std::move(l));
                batch.clear();
            }
        }

        const siginfo_t& end_info() const { return info_; }
        int wait_error() const { return wait_errno_; }

    private:
        void watch()
        {
            siginfo_t info {};
            int rc;
            while ((rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT)) < 0 && errno == EINTR) { }
            if (rc < 0) {
                wait_errno_ = errno;
                state_.store(State::WaitFailed);
            } else {
                info_ = info;
                state_.store(State::Ended);
            }
            channel_.notify();
        }

        pid_t pid_;
        int out_fd_;
        int err_fd_;
        int cancel_fd_ = -1;
        bool published_ = false;
        DepotLineChannel channel_ { 2 };
        std::thread watcher_;
        std::thread out_reader_;
        std::thread err_reader_;
        std::atomic<State> state_ { State::Running };
        siginfo_t info_ {}; // written before state_ turns Ended
        int wait_errno_ = 0; // written before state_ turns WaitFailed
    };

    GameResult<void> run_tool(App& app, const fs::path& game)
    {
        auto command = compat::build_utility_command(app, (game / "DepotDownloader.exe").native(), game);
        if (!command)
            return game_fail(
                GameError::other(fmt::format("Could not execute DepotDownloader: {}", command.error().text())));
        command->args.emplace_back(".");
        command->inherit_stdin = false;
        command->out = ProcessSpec::Output::Pipe;
        command->err = ProcessSpec::Output::Pipe;

        auto child = spawn_process(*command);
        if (!child) {
            const Error& e = child.error();
            return game_fail(GameError::other(fmt::format(
                "Could not execute DepotDownloader: {}", e.os_code != 0 ? os_error_text(e.os_code) : e.message)));
        }

        ToolRun run(*child);
        try {
            run.start();
        } catch (const std::system_error& e) {
            return game_fail(
                GameError::other(fmt::format("DepotDownloader failed: {}", os_error_text(e.code().value()))));
        }

        DepotProgress progress(app);
        auto on_line = [&progress](std::string line) { parse_depot_progress(progress, std::move(line)); };
        if (run.read_until_end(on_line) == ToolRun::State::WaitFailed)
            return game_fail(
                GameError::other(fmt::format("DepotDownloader failed: {}", os_error_text(run.wait_error()))));

        detail::depot_stage_reached(testing::DepotStage::ToolEnded, run.pid());
        run.drain(Clock::now() + kDrainTime, on_line);

        const bool paused = depot_pause_requested.exchange(false);
        detail::depot_stage_reached(testing::DepotStage::OutcomeTaken, run.pid());
        if (paused)
            return game_fail(GameError::paused());
        const siginfo_t& end = run.end_info();
        if (end.si_code != CLD_EXITED || end.si_status != 0)
            return game_fail(GameError::other(
                fmt::format("Verify failed ({}). {}", exit_description(end), fmt::join(progress.recent_lines, " "))));
        return write_depot_marker(game);
    }

} // namespace

bool pause_depot_tool()
{
    std::lock_guard lock(depot_signal_mutex);
    const std::uint32_t pid = depot_pid.load();
    if (pid == 0)
        return false;
    // The flag goes up before the signal, so the worker whose tool dies of it sees it.
    depot_pause_requested.exchange(true);
    ::kill(-static_cast<pid_t>(pid), SIGKILL);
    return true;
}

DepotProgress::DepotProgress(App& app, Now now)
    : last_emit(now() - 1s)
    , app(app)
    , now(std::move(now))
{
}

void parse_depot_progress(DepotProgress& p, std::string line)
{
    if (auto progress = progress_line(line)) {
        p.done = progress->done;
        p.total = progress->total;
        const auto now = p.now();
        if (now >= p.last_emit && now - p.last_emit >= kProgressInterval) {
            emit_progress_status(p.app, p.done, p.total, fmt::format("{} {}", p.phase, progress->name));
            p.last_emit = p.now();
        }
        return;
    }
    if (first_word_is(line, "Validating"))
        p.phase = "Verifying";
    else if (first_word_is(line, "Pre-allocating"))
        p.phase = "Allocating space for";
    emit_progress_status(p.app, p.done, p.total, line);
    p.last_emit = p.now();
    if (p.recent_lines.size() == kRecentLines)
        p.recent_lines.pop_front();
    p.recent_lines.push_back(std::move(line));
}

DepotLineChannel::DepotLineChannel(int senders)
    : senders_(senders)
{
}

bool DepotLineChannel::send(std::vector<std::string>& lines)
{
    std::unique_lock lock(mutex_);
    for (auto& line : lines) {
        while (!closed_ && lines_.size() >= kCapacity) {
            // The receiver may be asleep on lines queued without a wake-up.
            readable_.notify_one();
            ++senders_waiting_;
            writable_.wait(lock);
            --senders_waiting_;
        }
        if (closed_)
            return false;
        lines_.push_back(std::move(line));
    }
    lines.clear();
    const bool wake = receiver_waiting_;
    lock.unlock();
    if (wake)
        readable_.notify_one();
    return true;
}

void DepotLineChannel::sender_done()
{
    std::lock_guard lock(mutex_);
    --senders_;
    readable_.notify_all();
}

void DepotLineChannel::close()
{
    std::lock_guard lock(mutex_);
    closed_ = true;
    lines_.clear();
    writable_.notify_all();
}

void DepotLineChannel::notify()
{
    std::lock_guard lock(mutex_);
    readable_.notify_all();
}

bool DepotLineChannel::take_all(
    std::deque<std::string>& out, Clock::time_point deadline, const std::function<bool()>& wake)
{
    std::unique_lock lock(mutex_);
    while (lines_.empty() && senders_ > 0 && !closed_ && !(wake && wake())) {
        if (deadline != Clock::time_point::max() && Clock::now() >= deadline)
            return true;
        receiver_waiting_ = true;
        if (deadline == Clock::time_point::max())
            readable_.wait(lock);
        else
            readable_.wait_until(lock, deadline);
        receiver_waiting_ = false;
    }
    if (!lines_.empty()) {
        if (out.empty()) {
            std::swap(out, lines_);
        } else {
            for (auto& line : lines_)
                out.push_back(std::move(line));
            lines_.clear();
        }
        const bool wake = senders_waiting_ > 0;
        lock.unlock();
        if (wake)
            writable_.notify_all();
        return true;
    }
    return senders_ > 0 && !closed_;
}

void forward_progress(int stream, int cancel, DepotLineChannel& channel)
{
    struct Done {
        DepotLineChannel& channel;
        ~Done() { channel.sender_done(); }
    } done { channel };

    std::vector<std::string> ready;
    auto take = [&ready](std::string_view raw) {
        std::string text = trim_unicode(replace_invalid_utf8(raw));
        if (!text.empty())
            ready.push_back(std::move(text));
    };

    std::string partial;
    // Past the cap the bytes are dropped, so a line without end costs no more than the cap.
    auto keep = [&partial](const char* from, const char* to) {
        partial.append(from, std::min(static_cast<std::size_t>(to - from), kMaxDepotLine - partial.size()));
    };
    char buffer[kReadBuffer];
    pollfd fds[2] = { { stream, POLLIN, 0 }, { cancel, POLLIN, 0 } };
    while (true) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        const ssize_t got = ::read(stream, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return;
        }
        if (got == 0) {
            if (!partial.empty()) {
                take(partial);
                channel.send(ready);
            }
            return;
        }
        const char* at = buffer;
        const char* end = buffer + got;
        while (at < end) {
            const char* lf = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
            if (!lf) {
                keep(at, end);
                break;
            }
            if (partial.empty() && static_cast<std::size_t>(lf - at) <= kMaxDepotLine) {
                take(std::string_view(at, static_cast<std::size_t>(lf - at)));
            } else {
                keep(at, lf);
                take(partial);
                partial.clear();
            }
            at = lf + 1;
        }
        // The lines of one read go in together: one hand-over instead of one per line.
        if (!ready.empty() && !channel.send(ready))
            return;
        // A short read found the pipe empty. Waiting a moment before the next one lets the tool
        // write a run of lines without waking this reader for each: a wake-up per line costs a
        // tool that prints fast more than writing the line itself.
        if (static_cast<std::size_t>(got) < sizeof buffer && ::poll(&fds[1], 1, kCoalesceMs) > 0)
            return;
    }
}

GameResult<void> game_file_worker(App& app, std::string_view label)
{
    struct Closing {
        App& app;
        ~Closing()
        {
            emit_progress_pausable(app, false);
            emit_progress_bar(app, false);
        }
    } closing { app };

    const fs::path game = game_dir(app);
    if (!read_install_markers(game).installed)
        return game_fail(GameError::other("The game is not installed yet."));

    const std::vector<std::string> missing = sync_payload_files(app, game);
    if (!missing.empty())
        return game_fail(GameError::other(fmt::format(fmt::runtime(kUnsyncedText), fmt::join(missing, ", "))));

    emit_progress_bar(app, true);
    emit_progress_pausable(app, true);
    emit_progress_status(app, 0, 0, label);
    GameResult<void> result = run_tool(app, game);
    // Wine puts a Windows child started detached or with a console of its own outside the tool's
    // group, so the pause missed it, and it keeps the prefix's server and services up.
    if (!result && result.error().kind() == GameError::Kind::Paused)
        compat::stop_prefix_wineserver(app, game);
    return result;
}

} // namespace kelvane::game
