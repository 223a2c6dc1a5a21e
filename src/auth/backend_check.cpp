/*
 * Sends the session token and device facts to the backend's LauncherAuth endpoint and turns the
 * answer into an AuthResult. launcher_auth builds the request with launcher_auth_request_body,
 * reads the whole capped body, and maps transport errors and non-2xx codes to Unreachable. It then
 * passes the body to classify_launcher_auth_body, which looks up each field under several possible
 * key names. The order is fixed: an unreadable body, then maintenance, then status, then the
 * replacement token. Any exception is caught and turned into Unreachable.
 */
#include "kelvane/auth/backend_check.hpp"

#include "kelvane/api/backend.hpp"
#include "kelvane/api/http.hpp"
#include "kelvane/api/text.hpp"
#include "kelvane/core/log.hpp"
#include "kelvane/core/text.hpp"
#include <fmt/format.h>
#include <limits>

namespace kelvane::auth {
namespace {

// The backend's answers are small; anything larger is not an answer we can judge.
constexpr std::size_t kReplyLimit = 4u << 20;

// Each list gives the key names under which a reply field may appear, for
// api::json_value_by_alias.
const std::vector<std::string_view> kMaintenanceAliases = { "maintenance" };
const std::vector<std::string_view> kStatusAliases = { "status", "code", "result" };
const std::vector<std::string_view> kTokenAliases = { "ntoken", "newtoken", "token" };

// Signed integers pass through. Unsigned ones pass only up to the int64 maximum, so 2^63 gives
// none. Floats, strings and other types give none.
std::optional<std::int64_t> json_int64(const json& v)
{
    if (v.is_number_integer() && !v.is_number_unsigned())
        return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(u);
    }
    return std::nullopt;
}

// Only true or a nonzero integer means maintenance. false, 0, a string such as "1", a float or a
// missing key do not.
bool is_maintenance(const json* v)
{
    if (!v)
        return false;
    if (v->is_boolean())
        return v->get<bool>();
    auto n = json_int64(*v);
    return n && *n != 0;
}

// Accepts an integer or a decimal string, so 5 and "5" are treated alike. Any other type gives no
// status.
std::optional<std::int64_t> status_of(const json* v)
{
    if (!v)
        return std::nullopt;
    if (auto n = json_int64(*v))
        return n;
    if (v->is_string())
        return api::parse_decimal_int64(v->get_ref<const std::string&>());
    return std::nullopt;
}

// An empty replacement would sign the player in with nothing and store an empty session, which
// the next start can't read back: it counts as no replacement.
std::optional<Secret> replacement_of(const json* v)
{
    if (!v || !v->is_string() || v->get_ref<const std::string&>().empty())
        return std::nullopt;
    return Secret(v->get<std::string>());
}

// An absent fact is sent as JSON null rather than left out, which keeps the body's key set fixed.
ojson nullable(const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); }

} // namespace

std::string AuthError::text() const
{
    // Only Other carries its own text; every other kind maps to a fixed message.
    switch (kind_) {
    case Kind::Unreachable:
        return "could not reach the Kelvane backend";
    case Kind::Banned:
        return kBannedText;
    case Kind::Maintenance:
        return kMaintenanceText;
    case Kind::Other:
        break;
    }
    return text_;
}

std::string launcher_auth_request_body(const Secret& token, const DeviceFacts& facts)
{
    // The body's key order is the order of these assignments.
    ojson body = ojson::object();
    body["token"] = token.reveal();
    body["isVirtualMachine"] = facts.isVirtualMachine;
    body["hypervisorVendor"] = nullable(facts.hypervisorVendor);
    // diskVolumeSerial, smbiosUuid and windowsMachineGuid are always null here, since DeviceFacts
    // gives no value for them.
    body["diskVolumeSerial"] = nullptr;
    body["smbiosUuid"] = nullptr;
    body["macAddress"] = nullable(facts.macAddress);
    body["cpuId"] = nullable(facts.cpuId);
    body["windowsMachineGuid"] = nullptr;
    body["linuxMachineId"] = nullable(facts.linuxMachineId);
    body["linuxDmiProductUuid"] = nullable(facts.linuxDmiProductUuid);
    body["monitorIdentifiers"] = facts.monitorIdentifiers;
    body["hidDeviceIdentifiers"] = facts.hidDeviceIdentifiers;
    body["audioDeviceIdentifiers"] = facts.audioDeviceIdentifiers;
    return to_json_text(body);
}

std::optional<std::vector<std::string>> response_field_names(const json* object)
{
    if (!object || !object->is_object())
        return std::nullopt;
    std::vector<std::string> names;
    for (auto it = object->begin(); it != object->end(); ++it)
        names.push_back(it.key());
    return names;
}

AuthResult classify_launcher_auth_body(std::string_view body)
{
    // With exceptions off, a malformed body yields a discarded value instead of throwing.
    json reply = json::parse(body.begin(), body.end(), nullptr, false);
    if (reply.is_discarded()) {
        log::debug(log::kAuth, "unparseable LauncherAuth body ({} bytes)", body.size());
        return tl::unexpected(AuthError::other(kUnreadableReplyText));
    }
    // Maintenance wins over any status or token in the same reply.
    if (is_maintenance(api::json_value_by_alias(reply, kMaintenanceAliases)))
        return tl::unexpected(AuthError::maintenance());

    auto status = status_of(api::json_value_by_alias(reply, kStatusAliases));
    auto replacement = replacement_of(api::json_value_by_alias(reply, kTokenAliases));
    // A missing status, or status 5, counts as success, with the replacement token if there is one
    // and none otherwise.
    if (!status || *status == 5)
        return replacement;
    if (*status == 2)
        return tl::unexpected(AuthError::other(kVerifiedEmailText));
    if (*status == 3)
        return tl::unexpected(AuthError::banned());
    // Any other status still succeeds when a usable replacement came. Status 1 with a non-empty
    // token string is a success.
    if (replacement)
        return replacement;
    // Only key names are logged; values could hold a token.
    auto names = response_field_names(&reply);
    log::debug(log::kAuth, "LauncherAuth rejected the token; response fields: {}",
        names ? fmt::format("[{}]", fmt::join(*names, ", ")) : std::string("none"));
    // Example: status 7 with no usable token gives "login was refused by the server (status 7)".
    return tl::unexpected(AuthError::other(fmt::format("login was refused by the server (status {})", *status)));
}

AuthResult launcher_auth(const Secret& token)
{
    // Everything below, including fact collection and client creation, is inside the catch-all.
    try {
        // Gathered before any network traffic, as plain file reads on this task.
        DeviceFacts facts = collect_device_facts();

        auto client = api::http_client();
        if (!client)
            return tl::unexpected(AuthError::unreachable());
        api::HttpRequest request;
        request.method = "POST";
        request.url = api::api_base() + std::string(api::kLauncherAuthPath);
        request.headers = { { "Content-Type", "application/json" } };
        request.body = launcher_auth_request_body(token, facts);

        auto stream = (*client)->open(std::move(request));
        if (!stream) {
            log::warn(log::kAuth, "LauncherAuth request failed: {}", stream.error().message);
            return tl::unexpected(AuthError::unreachable());
        }
        // The status is judged only once the whole body has arrived.
        auto body = stream->read_all(kReplyLimit);
        if (!body)
            return tl::unexpected(AuthError::unreachable());
        long status = stream->head().status;
        // A non-2xx code is never classified; its body is discarded.
        if (status < 200 || status > 299) {
            log::warn(log::kAuth, "LauncherAuth returned HTTP {}", api::status_text(status));
            return tl::unexpected(AuthError::unreachable());
        }
        return classify_launcher_auth_body(*body);
    } catch (...) {
        // Nothing may escape a sign-in task. The exception's text is not logged: it could quote
        // the request, which holds the token.
        log::warn(log::kAuth, "LauncherAuth request failed: {}", "unexpected internal error");
        return tl::unexpected(AuthError::unreachable());
    }
}

} // namespace kelvane::auth
