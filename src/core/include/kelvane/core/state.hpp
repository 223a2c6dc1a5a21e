#pragma once
// AppState, CommandError and the busy guard.
#include "kelvane/core/json.hpp"
#include "kelvane/core/secret.hpp"
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <tl/expected.hpp>

namespace kelvane {

struct AppStateData {
    std::optional<Secret> session_token;
    std::optional<std::chrono::steady_clock::time_point> pending_login_since;
    bool insecure_storage = false;
    bool busy = false;
    // Counts sign-outs, so that a sign-in that read the stored session before one does not
    // store it again after it.
    std::uint64_t sign_outs = 0;
};

// The one application state. Its mutex is held only for short copy-in/copy-out sections (and, in
// the sign-in tasks and the sign-out, the session storage, whose keyring calls are bounded in
// time); never across a network request or a wait, and never taken on the main thread. Tasks that
// wait for it block their worker, which the growing task pool tolerates.
class AppState {
public:
    class Guard {
    public:
        explicit Guard(AppState& s) : lock_(s.mutex_), data_(s.data_) { }
        AppStateData* operator->() { return &data_; }
        AppStateData& operator*() { return data_; }
        void unlock() { lock_.unlock(); }

    private:
        std::unique_lock<std::mutex> lock_;
        AppStateData& data_;
    };
    Guard lock() { return Guard(*this); }

private:
    std::mutex mutex_;
    AppStateData data_;
};

class CommandError {
public:
    enum class Kind { BackendUnreachable, Paused, Message };
    static CommandError backend_unreachable() { return CommandError(Kind::BackendUnreachable, {}); }
    static CommandError paused() { return CommandError(Kind::Paused, {}); }
    static CommandError message(std::string text) { return CommandError(Kind::Message, std::move(text)); }

    Kind kind() const { return kind_; }
    std::string text() const;

private:
    CommandError(Kind k, std::string m) : kind_(k), message_(std::move(m)) { }
    Kind kind_;
    std::string message_;
};

inline constexpr const char* kBackendUnreachableText = "could not reach the Kelvane backend";
inline constexpr const char* kPausedText = "Download paused. Press Play to resume.";
inline constexpr const char* kBusyText = "Something else is already running. Wait for it to finish.";
inline constexpr const char* kGameRunningText = "The game is already running. Close it first.";

// The JSON string value holding the error's text.
json serialize_command_error(const CommandError& error);

// Holds `busy` for one long operation; clears it on every way out. `release` clears it early
// (under the lock) at the point the flow must, e.g. before its closing notification.
class BusyLease {
public:
    explicit BusyLease(AppState& state) : state_(&state) { }
    BusyLease(BusyLease&& o) noexcept : state_(o.state_) { o.state_ = nullptr; }
    BusyLease& operator=(BusyLease&&) = delete;
    ~BusyLease() { release(); }
    void release();

private:
    AppState* state_;
};

// The busy guard: refuses while another long operation holds the launcher or the game runs.
tl::expected<BusyLease, CommandError> ensure_idle(AppState& state);

class App;
// The AppState the wiring registers at start; made and registered here when an app (a test's)
// has none yet.
AppState& shared_app_state(App& app);

} // namespace kelvane
