/*
 * Exercises the deep-link module against a headless app: which second-start command lines announce
 * a URL, how a first-start URL is only stored, which addresses `parse_absolute_url` refuses, and
 * which listener payloads are accepted. Each case builds a fresh `HeadlessApp` and `DeepLink` so
 * events and the current list never carry over between cases. GLib criticals are counted
 * throughout, because any one of them would end a launcher running under fatal criticals.
 */
#include "kelvane/core/headless_app.hpp"
#include "kelvane/shell/deep_link.hpp"
#include "kelvane/test/temp.hpp"
#include <glib.h>
#include <gtest/gtest.h>

using namespace kelvane;
using shell::kDeepLinkEvent;

namespace {

// One row of the second-start table. `announced` is set only when exactly one URL should be
// emitted, and then it holds the normalised written-back form rather than the raw argument.
struct SecondStartCase {
    const char* name;
    std::vector<std::string> args; // after the program path
    std::optional<std::string> announced; // the one URL of the event, if any
};

// Expected outcomes. The scheme is lower-cased while the rest keeps its case, a blank is
// re-encoded as %20, an existing escape is kept, and two URLs announce nothing at all.
const SecondStartCase kSecondStarts[] = {
    { "no arguments", {}, std::nullopt },
    { "one kelvane URL", { "kelvane://discordauth/tok3n" }, "kelvane://discordauth/tok3n" },
    { "two kelvane URLs", { "kelvane://discordauth/a", "kelvane://discordauth/b" }, std::nullopt },
    { "upper-case scheme", { "KELVANE://DiscordAuth/Tok" }, "kelvane://DiscordAuth/Tok" },
    { "https URL", { "https://example.com/kelvane://x" }, std::nullopt },
    { "not a URL", { "kelvane discordauth" }, std::nullopt },
    { "relative path", { "/usr/bin/kelvane" }, std::nullopt },
    { "scheme only", { "kelvane://" }, "kelvane://" },
    { "look-alike scheme", { "kelvanex://discordauth/a" }, std::nullopt },
    { "blank written back encoded", { "kelvane://discordauth/a b" }, "kelvane://discordauth/a%20b" },
    { "escape kept as written", { "kelvane://discordauth/a%2Fb" }, "kelvane://discordauth/a%2Fb" },
    { "broken escape", { "kelvane://discordauth/%zz" }, std::nullopt },
    // Parsed, but with no written form: the dots leave a path that would read back as a host.
    { "dot then three slashes", { "kelvane:.///x" }, std::nullopt },
    { "slash dot slashes", { "kelvane:/.//x" }, std::nullopt },
    { "dot-dot then two slashes", { "kelvane:a/..//x" }, std::nullopt },
    // The host is decoded: written back, its escaped slash would start the path.
    { "escaped slash in the host", { "kelvane://discordauth%2Ftok" }, std::nullopt },
    { "escaped slash in the host, then a path", { "kelvane://u\tv@host%2Fb%20c" }, std::nullopt },
    { "escaped dot in the host", { "kelvane://discordauth%2Eexample/t" }, "kelvane://discordauth.example/t" },
};

// Counts GLib's criticals while it lives, as G_DEBUG=fatal-criticals would end the launcher on one.
class CriticalCount {
public:
    // `count_` is declared before `id_`, so it is already zero when its address is handed to the
    // handler. The object must stay in place while it lives, because the handler writes through
    // that address.
    CriticalCount()
        : id_(g_log_set_handler("GLib", G_LOG_LEVEL_CRITICAL, on_critical, &count_))
    {
    }
    // Removes the handler by the id it was installed with, so criticals after this scope are no
    // longer counted.
    ~CriticalCount() { g_log_remove_handler("GLib", id_); }
    int count() const { return count_; }

private:
    // The user data is the address of `count_`. ADD_FAILURE fails the running test even when
    // `count()` is never checked, as in the second-start test.
    static void on_critical(const char*, GLogLevelFlags, const char* message, gpointer count)
    {
        ++*static_cast<int*>(count);
        ADD_FAILURE() << "GLib-CRITICAL: " << message;
    }
    int count_ = 0;
    guint id_;
};

} // namespace

// One temp dir is shared by all cases. The app and the module are rebuilt per case.
TEST(DeepLink, SecondStartArgumentsAnnounceOnlyALoneKelvaneUrl)
{
    CriticalCount criticals;
    test::TempDir dir;
    for (const auto& c : kSecondStarts) {
        HeadlessApp app(dir.path());
        shell::DeepLink module;
        // Element zero stands for the program path, so the case arguments start at index one, just
        // as in a real second start.
        std::vector<std::string> argv { "/opt/kelvane/kelvane-launcher" };
        argv.insert(argv.end(), c.args.begin(), c.args.end());

        // The return value is true exactly when one URL is announced. For example, two app URLs
        // return false and emit no event.
        EXPECT_EQ(module.take_second_start(app, argv), c.announced.has_value()) << c.name;
        auto events = app.events_named(kDeepLinkEvent);
        if (c.announced) {
            ASSERT_EQ(events.size(), 1u) << c.name;
            // The payload is a one-element JSON array holding the normalised URL, and `current()`
            // holds the same single string.
            EXPECT_EQ(events[0].payload, json::array({ *c.announced })) << c.name;
            EXPECT_EQ(module.current(), std::vector<std::string> { *c.announced }) << c.name;
        } else {
            EXPECT_TRUE(events.empty()) << c.name;
            EXPECT_TRUE(module.current().empty()) << c.name;
        }
    }
}

TEST(DeepLink, FirstStartUrlIsKeptButNeverAnnounced)
{
    test::TempDir dir;
    HeadlessApp app(dir.path());
    shell::DeepLink module;
    // No app is passed, so this call has nowhere to emit an event; it only records the URL.
    module.take_first_start({ "kelvane-launcher", "kelvane://discordauth/first" });
    EXPECT_EQ(module.current(), std::vector<std::string> { "kelvane://discordauth/first" });
    EXPECT_TRUE(app.events().empty());

    // A later announcement replaces the whole list.
    module.take_second_start(app, { "kelvane-launcher", "kelvane://discordauth/second" });
    // The second start replaces the stored first-start URL instead of appending to it.
    EXPECT_EQ(module.current(), std::vector<std::string> { "kelvane://discordauth/second" });
}

TEST(DeepLink, AddressesWithoutAWrittenFormAreRefusedNeverAnsweredEmpty)
{
    CriticalCount criticals;
    for (const char* text : { "kelvane:.///x", "kelvane:/.//x", "kelvane:a/..//x", "https:.///x", "x:./..//a/b",
             "kelvane:././/", "kelvane:" }) {
        auto url = shell::parse_absolute_url(text);
        // An address is either refused or non-empty. An empty answer would be indistinguishable
        // from no URL.
        EXPECT_TRUE(!url || !url->empty()) << text << " answered as an empty address";
        // What is answered parses again to itself: the listener reads the written-back form.
        if (url) {
            // Round trip: the written-back form must parse to itself, because listeners re-parse
            // that text.
            EXPECT_EQ(shell::parse_absolute_url(*url), url) << text;
        }
    }
    EXPECT_EQ(shell::parse_absolute_url("kelvane:.///x"), std::nullopt);
    // One unwritable element rejects the whole payload.
    EXPECT_EQ(shell::parse_deep_link_payload_text(R"(["kelvane:a/..//x"])"), std::nullopt);
    EXPECT_EQ(criticals.count(), 0);
}

TEST(DeepLink, ListenerPayloadIsAnArrayOfAbsoluteUrlsOrDropped)
{
    using List = std::vector<std::string>;
    // Surrounding whitespace is accepted. A non-array, any non-string or invalid element, and any
    // trailing text after the array each make the whole payload nullopt.
    const std::pair<std::string, std::optional<List>> cases[] = {
        { "[]", List {} },
        { " \n[\"kelvane://discordauth/a\", \"https://example.com/p?q=1\"]\t ",
            List { "kelvane://discordauth/a", "https://example.com/p?q=1" } },
        { "[\"KELVANE://discordauth/a b\"]", List { "kelvane://discordauth/a%20b" } },
        { "\"kelvane://discordauth/a\"", std::nullopt },
        { "[1]", std::nullopt },
        { "[null]", std::nullopt },
        { "[\"kelvane://discordauth/a\", \"not a url\"]", std::nullopt },
        { "[\"kelvane://discordauth/a\"] trailing", std::nullopt },
        { "[\"kelvane://discordauth/a\"][]", std::nullopt },
        { "{\"url\": \"kelvane://a\"}", std::nullopt },
        { "not json", std::nullopt },
        { "", std::nullopt },
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(shell::parse_deep_link_payload_text(text), expected) << text;
        // The in-process listener gets the same payload already parsed.
        json parsed = json::parse(text, nullptr, false);
        if (!parsed.is_discarded()) {
            EXPECT_EQ(shell::parse_deep_link_payload(parsed), expected) << text;
        }
    }
}
