/*
 * Implements the two backend reads on top of the shared HTTP client. Each one sends a GET through
 * get_text. That helper turns transport failures and 4xx/5xx statuses into Network errors, and
 * otherwise returns the body as text. backend_status parses that text as a signed 32-bit decimal.
 * update_extra_game parses it as JSON and picks the version and the download address by
 * case-insensitive key aliases. A body that does not fit becomes an UnexpectedResponse carrying
 * the endpoint and the first characters of the body.
 */
#include "kelvane/api/backend.hpp"

#include "kelvane/api/http.hpp"
#include "kelvane/api/text.hpp"
#include "kelvane/core/log.hpp"
#include "kelvane/core/text.hpp"
#include "seams.hpp"
#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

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
    // Only 400 to 599 count as failures here. A 1xx, 2xx or 3xx status, or one above 599, is read
    // as an answer and judged by the caller's parser.
    if (status >= 400 && status <= 599)
        return tl::unexpected(ApiError::network(fmt::format("the server answered {}", status_text(status))));
    auto body = stream->read_all(kBackendBodyLimit);
    if (!body)
        return tl::unexpected(ApiError::network(body.error().message));
    // The content-type header's value goes with the body, or an empty string when the answer has
    // none.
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
    // The value is parsed as 64-bit first so the range check can reject it instead of letting it
    // wrap. For example, "2147483648" is refused, while " -7\n" gives -7.
    auto value = parse_decimal_int64(trim_unicode(body));
    if (!value || *value < std::numeric_limits<std::int32_t>::min() || *value > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(*value);
}

const json* json_value_by_alias(const json& value, const std::vector<std::string_view>& aliases)
{
    if (!value.is_object())
        return nullptr;
    // json keeps its keys in std::string order, which compares bytes as unsigned: ascending byte order.
    for (auto it = value.begin(); it != value.end(); ++it) {
        // Lowering the key lets "Version" and "VERSION" both match the alias "version". When two
        // keys match, such as "URL" and "link", "URL" wins because byte 0x55 sorts before 0x6c.
        const std::string key = ascii_lower(it.key());
        if (std::find(aliases.begin(), aliases.end(), key) != aliases.end())
            return &it.value();
    }
    return nullptr;
}

std::optional<std::string> json_field_by_alias(const json& value, const std::vector<std::string_view>& aliases)
{
    const json* v = json_value_by_alias(value, aliases);
    if (!v)
        return std::nullopt;
    if (v->is_string())
        return v->get<std::string>();
    // A number becomes its dumped JSON text, so 3 gives "3" and 1.5 gives "1.5".
    if (v->is_number())
        return v->dump();
    return std::nullopt;
}

ApiResult<GameVersion> parse_game_version_body(std::string_view body)
{
    // With exceptions turned off, malformed JSON gives a discarded value instead of throwing.
    json parsed = json::parse(body, nullptr, false);
    if (parsed.is_discarded())
        return tl::unexpected(ApiError::unexpected(kUpdateExtraGamePath, first_chars(body, 200)));
    auto version = json_field_by_alias(parsed, kVersionAliases);
    auto url = json_field_by_alias(parsed, kDownloadAliases);
    // Both fields are required. A body with only a version is rejected and logged in full at debug
    // level.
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
