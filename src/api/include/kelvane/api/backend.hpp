#pragma once
// The core's two backend reads: the service status and the current game version with the
// archive's download address. Any thread; each call is one request, no retry.
#include "kelvane/api/config.hpp"
#include "kelvane/core/json.hpp"
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace kelvane::api {

// The base address every endpoint path is appended to: API_BASE, or in a test build the loopback
// server a test pointed it at.
std::string api_base();

inline constexpr std::string_view kBackendStatusPath = "/Client/BackendStatus";
inline constexpr std::string_view kUpdateExtraGamePath = "/Client/UpdateExtraGame";
inline constexpr std::string_view kLauncherAuthPath = "/Client/LauncherAuth";
inline constexpr std::string_view kUpdateLauncherPath = "/Client/UpdateLauncher";

struct ApiError {
    enum class Kind { Network, UnexpectedResponse };
    Kind kind = Kind::Network;
    // Network: the client's description of the failure.
    std::string detail;
    // UnexpectedResponse: the endpoint's path and the beginning of the body.
    std::string endpoint;
    std::string body;

    static ApiError network(std::string detail) { return { Kind::Network, std::move(detail), {}, {} }; }
    static ApiError unexpected(std::string_view endpoint, std::string body)
    {
        return { Kind::UnexpectedResponse, {}, std::string(endpoint), std::move(body) };
    }
    // "network error: {}" / "unexpected response from {}: {}"
    std::string text() const;
};

template <class T>
using ApiResult = tl::expected<T, ApiError>;

struct GameVersion {
    std::string version;
    std::string download_url;
};

// GET /Client/BackendStatus: 0 is normal operation, anything else maintenance.
ApiResult<std::int32_t> backend_status();
// GET /Client/UpdateExtraGame.
ApiResult<GameVersion> update_extra_game();

// The steps on their own, for callers and tests.
// A status body: trimmed of Unicode white space, an optional sign, decimal digits, int32 range.
std::optional<std::int32_t> parse_status_body(std::string_view body);
// Parses a game-version body; fails with UnexpectedResponse as the backend read would.
ApiResult<GameVersion> parse_game_version_body(std::string_view body);
// The value of the first key (in the parsed object's ascending byte order) whose ASCII-lowered
// name equals one of `aliases`; none when `value` is no object or no key matches.
const json* json_value_by_alias(const json& value, const std::vector<std::string_view>& aliases);
// That key's value as text: a string its text, a number its decimal text, anything else nothing.
std::optional<std::string> json_field_by_alias(const json& value, const std::vector<std::string_view>& aliases);

inline const std::vector<std::string_view> kVersionAliases = { "version", "gameversion", "latestversion", "v" };
inline const std::vector<std::string_view> kDownloadAliases = { "url", "downloadurl", "link", "uri", "download" };

} // namespace kelvane::api
