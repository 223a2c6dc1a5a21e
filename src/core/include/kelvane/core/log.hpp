#pragma once
// The process log: records go to standard output and, once `open_log_file` ran, to one file.
// Any thread may log; writes are serialised.
#include <filesystem>
#include <fmt/format.h>
#include <string_view>

namespace kelvane::log {

enum class Level { Error, Warn, Info, Debug, Trace };

// Targets are module paths, as the page's log and the support team read them.
inline constexpr std::string_view kCore = "kelvane_launcher_lib";
inline constexpr std::string_view kApi = "kelvane_launcher_lib::api";
inline constexpr std::string_view kAuth = "kelvane_launcher_lib::auth";
inline constexpr std::string_view kGame = "kelvane_launcher_lib::game";
inline constexpr std::string_view kPayload = "kelvane_launcher_lib::payload";
inline constexpr std::string_view kCompat = "kelvane_launcher_lib::compat";
inline constexpr std::string_view kLaunch = "kelvane_launcher_lib::launch";
inline constexpr std::string_view kAudio = "kelvane_launcher_lib::audio";
inline constexpr std::string_view kSecret = "kelvane_launcher_lib::secret";
inline constexpr std::string_view kShell = "kelvane_shell";

inline constexpr std::uintmax_t kFileLimit = 40'000;
// A message longer than this (after escaping) is cut there and marked: one record stays far
// below the file limit whatever a caller passes in (a backend's reply, a program's output).
inline constexpr std::size_t kMessageLimit = 4'000;

void write(Level level, std::string_view target, std::string_view message);

// Opens (creating the folder) the log file; applies the start-up size check of the rotation.
// Before this is called records go to standard output only.
bool open_log_file(const std::filesystem::path& file);
void close_log_file();
// Tests and the command driver turn standard output off.
void set_stdout(bool enabled);
// The record as written, without the line break: [date][time][target][LEVEL] message
// Control characters in the message are escaped (a line break reads "\n", others "\x1b" or
// "\u0085"), so a message can never start a record of its own; a long message is cut at
// kMessageLimit bytes with "[... cut, N bytes in all]".
std::string format_record(Level level, std::string_view target, std::string_view message);

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) { write(Level::Error, target, fmt::format(f, std::forward<A>(a)...)); }
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) { write(Level::Warn, target, fmt::format(f, std::forward<A>(a)...)); }
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) { write(Level::Info, target, fmt::format(f, std::forward<A>(a)...)); }
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) { write(Level::Debug, target, fmt::format(f, std::forward<A>(a)...)); }
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... a) { write(Level::Trace, target, fmt::format(f, std::forward<A>(a)...)); }

} // namespace kelvane::log
