#include "kelvane/api/backend.hpp"

#include "kelvane/api/http.hpp"
#include "kelvane/api/text.hpp"
#include "kelvane/core/log.hpp"
#include "kelvane/core/text.hpp"
#include "seams.hpp"
#include <cctype>
#include <charconv>

namespace kelvane::api {
namespace {

// The backend's answers are small; a larger one is not an answer we can use.
constexpr std::size_t kBackendBodyLimit = 4u << 20;

struct BodyText {
    std::string text;
};

// Steps shared by the backend reads: GET, a 4xx/5xx status is a network error (body unread),
// any other status is an answer whose body is read as text.
ApiResult<BodyText> get_text(std::string_view path)
{
    auto client = http_client();
    if (!client)
        return tl::unexpected(ApiError::network(client.error().message));
    HttpRequest request;
    request.url = api_base() + std::string(path);
    auto stream = (*client)->open(std::move(request));
    if (!stream)
        return tl::unexpected(ApiError::network(stream.error().message));
    long status = stream->head().status;
    if (status >= 400 && status <= 599)
        return tl::unexpected(ApiError::network(fmt::format("the server answered {}", status_text(status))));
    auto body = stream->read_all(kBackendBodyLimit);
    if (!body)
        return tl::unexpected(ApiError::network(body.error().message));
    return BodyText { decode_body(*body, stream->head().header("content-type").value_or("")) };
}

} // namespace

std::string api_base()
{
    if (auto base = detail::api_base_override())
        return *base;
    return std::string(API_BASE);
}

std::string ApiError::text() const
{
    if (kind == Kind::Network)
        return fmt::format("network error: {}", detail);
    return fmt::format("unexpected response from {}: {}", endpoint, body);
}

std::optional<std::int32_t> parse_status_body(std::string_view body)
{
    const std::string trimmed = trim_unicode(body);
    std::string_view s = trimmed;
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty())
        return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9')
            return std::nullopt;
    // Magnitude first, so that -2147483648 fits while 2147483648 does not.
    std::uint64_t magnitude = 0;
    for (char c : s) {
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
        if (magnitude > 2147483648ULL)
            return std::nullopt;
    }
    if (!negative && magnitude > 2147483647ULL)
        return std::nullopt;
    return static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude));
}

std::optional<std::string> json_field_by_alias(const json& value, const std::vector<std::string_view>& aliases)
{
    if (!value.is_object())
        return std::nullopt;
    // The parsed object is a map sorted by key bytes; the first matching key decides.
    for (auto it = value.begin(); it != value.end(); ++it) {
        const std::string key = ascii_lower(it.key());
        if (std::find(aliases.begin(), aliases.end(), key) == aliases.end())
            continue;
        const json& v = it.value();
        if (v.is_string())
            return v.get<std::string>();
        if (v.is_number())
            return v.dump();
        return std::nullopt;
    }
    return std::nullopt;
}

ApiResult<GameVersion> parse_game_version_body(std::string_view body)
{
    json parsed = json::parse(body, nullptr, false);
    if (parsed.is_discarded())
        return tl::unexpected(ApiError::unexpected(kUpdateExtraGamePath, first_chars(body, 200)));
    auto version = json_field_by_alias(parsed, kVersionAliases);
    auto url = json_field_by_alias(parsed, kDownloadAliases);
    if (!version || !url) {
        log::debug(log::kApi, "unrecognised UpdateExtraGame body: {}", body);
        return tl::unexpected(ApiError::unexpected(kUpdateExtraGamePath, first_chars(body, 200)));
    }
    return GameVersion { std::move(*version), std::move(*url) };
}

ApiResult<std::int32_t> backend_status()
{
    auto body = get_text(kBackendStatusPath);
    if (!body)
        return tl::unexpected(body.error());
    if (auto status = parse_status_body(body->text))
        return *status;
    return tl::unexpected(ApiError::unexpected(kBackendStatusPath, first_chars(body->text, 120)));
}

ApiResult<GameVersion> update_extra_game()
{
    auto body = get_text(kUpdateExtraGamePath);
    if (!body)
        return tl::unexpected(body.error());
    return parse_game_version_body(body->text);
}

} // namespace kelvane::api
