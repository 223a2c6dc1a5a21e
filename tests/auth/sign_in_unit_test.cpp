// The pure helpers of the sign-in: the authorize link, the callback address, the judgement of
// the backend's reply and the request body.
#include "kelvane/auth/backend_check.hpp"
#include "kelvane/auth/sign_in.hpp"

#include <gtest/gtest.h>

using namespace kelvane;
using namespace kelvane::auth;

TEST(AuthorizeUrl, EncodesTheRedirectAndKeepsTheScopeLiteral)
{
    // The redirect is percent-encoded as a query value, while the scope keeps its literal +
    // between the two scopes.
    std::string url = build_authorize_url("123456789012345678");
    EXPECT_EQ(url,
        "https://discord.com/oauth2/authorize?client_id=123456789012345678&response_type=code"
        "&redirect_uri=https%3A%2F%2Fkelvane.example%2Flaunch&scope=identify+email");
    // The redirect sent in the link is the same text that sign_in_redirect returns.
    EXPECT_EQ(std::string(sign_in_redirect()), "https://kelvane.example/launch");
}

TEST(AuthorizeUrl, ClientIdFromASettingCannotAddParameters)
{
    // A hand-edited settings file must not be able to steer the redirect or add a fragment.
    std::string url = build_authorize_url("1&redirect_uri=https://evil.example#x y");
    // Because the slash is encoded, the injected address never appears in its raw form.
    EXPECT_EQ(url.find("evil.example/"), std::string::npos);
    // &, =, :, /, # and the blank are all percent-encoded, so the whole text stays inside the
    // client_id value and response_type follows it directly.
    EXPECT_NE(url.find("client_id=1%26redirect_uri%3Dhttps%3A%2F%2Fevil.example%23x%20y&response_type=code"), std::string::npos);
    // No raw # remains that could start a fragment.
    EXPECT_EQ(url.find('#'), std::string::npos);
}

// The scheme and host match in any letter case, and the host must be exactly discordauth. The
// token is the rest of the path, cut at the first ? or #, stripped of leading and trailing slashes
// and never decoded; for example "…/tok/?x=/y" cuts to "tok/" and then strips to "tok". An empty
// result means no token.
TEST(Callback, TokenIsTakenFromTheRawAddress)
{
    struct Case {
        const char* address;
        std::optional<std::string> token;
    } cases[] = {
        { "kelvane://discordauth/abc.DEF-123", "abc.DEF-123" },
        { "kelvane://DiscordAuth/TokenCase", "TokenCase" }, // host in any case, token keeps its own
        { "KELVANE://DISCORDAUTH/x", "x" },
        { "kelvane://discordauth/tok///", "tok" }, // trailing slashes
        { "kelvane://discordauth//tok", "tok" }, // an extra leading slash
        { "kelvane://discordauth/a/b", "a/b" }, // inner slash kept
        { "kelvane://discordauth/tok?state=1#frag", "tok" }, // query and fragment dropped
        { "kelvane://discordauth/tok#frag?x", "tok" },
        { "kelvane://discordauth/a%2Fb%41", "a%2Fb%41" }, // no percent-decoding
        { "kelvane://discordauth/tok/?x=/y", "tok" },
        { "kelvane://discordauth", std::nullopt }, // nothing after the host
        { "kelvane://discordauth/", std::nullopt },
        { "kelvane://discordauth///", std::nullopt },
        { "kelvane://discordauth/?tok", std::nullopt },
        { "kelvane://discordauthx/tok", std::nullopt }, // other hosts
        { "kelvane://other/tok", std::nullopt },
        { "kelvane:///discordauth/tok", std::nullopt },
        { "kelvanex://discordauth/tok", std::nullopt },
        { "kelvane:discordauth/tok", std::nullopt },
        { "", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(callback_token(c.address), c.token) << c.address;
}

namespace {

// On success, an empty replacement means none was given; the replacement is nullopt only in cases
// that expect an error.
struct ReplyCase {
    const char* body;
    // Success: the replacement token (empty text: none). Failure: the error.
    std::optional<std::string> replacement;
    std::optional<AuthError> error;
};

// Formats a result for failure messages; reveal exposes the secret text so that a wrong token can
// be seen.
std::string describe(const AuthResult& r)
{
    if (!r)
        return "error " + r.error().text();
    // A success holds an optional token: engaged means a replacement was returned.
    return *r ? "replacement " + (*r)->reveal() : std::string("success");
}

} // namespace

TEST(LauncherAuthReply, JudgementTable)
{
    // The message expected when the server refuses with a given status, built the same way for
    // every refused case below.
    const auto refused = [](int status) { return AuthError::other("login was refused by the server (status " + std::to_string(status) + ")"); };
    ReplyCase cases[] = {
        // maintenance first, whatever else the reply holds
        { R"({"maintenance":true,"status":1,"token":"t"})", std::nullopt, AuthError::maintenance() },
        { R"({"maintenance":-1})", std::nullopt, AuthError::maintenance() },
        { R"({"Maintenance":1})", std::nullopt, AuthError::maintenance() },
        { R"({"maintenance":0})", "", std::nullopt },
        { R"({"maintenance":"1"})", "", std::nullopt },
        { R"({"maintenance":false,"status":3})", std::nullopt, AuthError::banned() },
        { R"({"maintenance":1.0})", "", std::nullopt },
        // status, by alias and in any letter case
        { R"({"status":"3"})", std::nullopt, AuthError::banned() },
        { R"({"status":"+3"})", std::nullopt, AuthError::banned() },
        { R"({"status":3.0})", "", std::nullopt }, // a fraction is no status
        { R"({"status":" 3"})", "", std::nullopt },
        { R"({"status":true})", "", std::nullopt },
        { R"({"Code":2})", std::nullopt, AuthError::other(kVerifiedEmailText) },
        { R"({"result":3})", std::nullopt, AuthError::banned() },
        { R"({"status":1})", std::nullopt, refused(1) },
        { R"({"status":"-7"})", std::nullopt, refused(-7) },
        { R"({"status":-9223372036854775808})", std::nullopt, AuthError::other("login was refused by the server (status -9223372036854775808)") },
        { R"({"status":9223372036854775808})", "", std::nullopt }, // beyond 64 bits: no status
        { R"({"status":"9223372036854775808"})", "", std::nullopt },
        // replacement tokens
        { R"({"status":1,"newtoken":"fresh"})", "fresh", std::nullopt },
        { R"({"status":5,"ntoken":"n5"})", "n5", std::nullopt },
        { R"({"Token":"upper","ntoken":"lower"})", "upper", std::nullopt }, // capitals sort first
        { R"({"status":5,"token":""})", "", std::nullopt }, // an empty replacement is none
        { R"({"status":1,"token":""})", std::nullopt, refused(1) },
        { R"({"status":1,"token":42})", std::nullopt, refused(1) },
        // any JSON is an answer
        { "{}", "", std::nullopt },
        { "[]", "", std::nullopt },
        { "null", "", std::nullopt },
        { "17", "", std::nullopt },
        { "\"ok\"", "", std::nullopt },
        // not JSON is a refusal, not an unreachable backend
        { "OK", std::nullopt, AuthError::other(kUnreadableReplyText) },
        { "", std::nullopt, AuthError::other(kUnreadableReplyText) },
        { "{\"status\":", std::nullopt, AuthError::other(kUnreadableReplyText) },
    };
    // Each case either expects a specific error, or expects success together with whether a
    // replacement token was given and which one.
    for (const auto& c : cases) {
        AuthResult r = classify_launcher_auth_body(c.body);
        if (c.error) {
            ASSERT_FALSE(r) << c.body << " gave " << describe(r);
            EXPECT_EQ(r.error(), *c.error) << c.body << " gave " << describe(r);
        } else {
            ASSERT_TRUE(r) << c.body << " gave " << describe(r);
            // Dereferencing c.replacement relies on the table rule that every case without an
            // error carries a replacement value.
            EXPECT_EQ(r->has_value(), !c.replacement->empty()) << c.body;
            if (*r) {
                EXPECT_EQ((*r)->reveal(), *c.replacement) << c.body;
            }
        }
    }
}

// Keys come out in a fixed order. Unset facts become null, an empty list becomes [], duplicate
// entries are kept, and quotes are escaped while slashes and non-ASCII bytes pass through
// unchanged.
TEST(LauncherAuthRequest, ThirteenKeysInOrderWithTheThreeNulls)
{
    DeviceFacts facts;
    facts.isVirtualMachine = true;
    facts.hypervisorVendor = "kvm";
    facts.cpuId = "Model \"X\" x2";
    facts.monitorIdentifiers = { "card0-HDMI-A-1" };
    facts.audioDeviceIdentifiers = { "PCH", "PCH" };
    // The token goes in wrapped as a Secret and comes out with its quote escaped.
    std::string body = launcher_auth_request_body(Secret("to\"ken/\xC3\xA9"), facts);
    EXPECT_EQ(body,
        R"({"token":"to\"ken/é","isVirtualMachine":true,"hypervisorVendor":"kvm","diskVolumeSerial":null,)"
        R"("smbiosUuid":null,"macAddress":null,"cpuId":"Model \"X\" x2","windowsMachineGuid":null,)"
        R"("linuxMachineId":null,"linuxDmiProductUuid":null,"monitorIdentifiers":["card0-HDMI-A-1"],)"
        R"("hidDeviceIdentifiers":[],"audioDeviceIdentifiers":["PCH","PCH"]})");
}
