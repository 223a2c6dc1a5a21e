#pragma once
// Handing an address or a folder to another program on the desktop: a real web browser, the
// desktop's file manager, the Steam client. Every program started here loses the bundle
// variables (scrub_bundle_env), has all three standard streams on /dev/null and is not waited
// for; the first candidate that starts wins.
//
// All of these block their caller while programs are started; open_in_browser also while the
// desktop's https handler is asked for (bounded by kHandlerQueryLimit).
#include "kelvane/core/result.hpp"
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::launch {

struct OpenerCandidate {
    std::string program; // a name looked up on PATH, or a path when it holds "/"
    std::vector<std::string> args; // placed before the address
    friend bool operator==(const OpenerCandidate&, const OpenerCandidate&) = default;
};

enum class HandlerKind { Browser, NotBrowser, Undetermined };

// A hung desktop tool must not freeze the window: after this the handler counts as undetermined.
inline constexpr std::chrono::milliseconds kHandlerQueryLimit { 3'000 };

inline constexpr std::string_view kNoBrowserText = "no browser could be started";
inline constexpr std::string_view kSteamMainUrl = "steam://open/main";

// The generic desktop openers: xdg-open, then gio with "open".
std::vector<OpenerCandidate> desktop_opener_candidates();

// The first PATH entry joined with `name` that is a regular file (no execute test); a name with
// "/" is answered when it names a regular file.
std::optional<std::filesystem::path> find_browser_executable(std::string_view name);

// The folders searched for the handler's desktop entry, in order.
std::vector<std::filesystem::path> handler_search_dirs();
// Whether the desktop's https handler is a web browser, by its desktop entry's categories.
HandlerKind check_https_handler(std::chrono::milliseconds limit = kHandlerQueryLimit);
// The browser candidates in order for a handler outcome (reads BROWSER).
std::vector<OpenerCandidate> browser_candidates(HandlerKind handler);

// Opens a web address in a real browser. Fails with the last start error, or with
// "no browser could be started" when no candidate was found.
Result<void> open_in_browser(std::string_view url);

// Asks the desktop to open steam://open/main. Fails with the last start error.
Result<void> open_steam_client();

// Shows a folder in the file manager: creates it (errors ignored), then tries PowerShell (WSL
// only), xdg-open, gio open, gnome-open, kde-open. Fails with the last start error.
Result<void> open_folder(const std::filesystem::path& folder);

// The folder candidates in order (the safe target puts "./" before a leading "-").
std::vector<OpenerCandidate> folder_candidates(const std::string& target, bool wsl);

// Linux under Windows (WSL), not inside a Docker container. Worked out once per process.
bool running_under_wsl();
// The same test over given texts (tests).
bool looks_like_wsl(std::optional<std::string> osrelease, std::optional<std::string> version, bool in_docker);

// The Windows form of a path for PowerShell on WSL: /mnt/d/x -> D:\x; any other path with a
// distribution name -> \\wsl$\<name>\path; else unchanged.
std::string windows_path_for_wsl(std::string_view path, std::optional<std::string> distro);

// The variable that carries an address or path to PowerShell, and the WSLENV value that lets it
// cross to the Windows side (our name, then the inherited WSLENV when set and not empty).
inline constexpr std::string_view kWslTargetVar = "KELVANE_OPEN_TARGET";
std::string wslenv_with_target(std::optional<std::string> inherited);

} // namespace kelvane::launch
