// The two commands as the page calls them, through the dispatcher on the task pool, on a private
// session bus with or without a Secret Service (KELVANE_BUS_KIND says which).
#include "kelvane/core/dispatcher.hpp"
#include "kelvane/core/headless_app.hpp"
#include "kelvane/launch/checks.hpp"
#include "kelvane/test/temp.hpp"

#include <future>
#include <gtest/gtest.h>

using namespace kelvane;
using namespace kelvane::launch;

namespace {

// One command's reply: whether it succeeded and its JSON value.
struct Answer {
    bool ok = false;
    ojson value;
};

// The dispatch itself runs on the main thread, but the reply may come later from another thread,
// so the callback holds the promise through a shared pointer and future.get blocks the test until
// it is set.
Answer call(const Dispatcher& dispatcher, HeadlessApp& app, const std::string& name)
{
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    app.run_on_main_and_wait([&] {
        EXPECT_TRUE(dispatcher.dispatch(app, name, json::object(), [promise](bool ok, const ojson& v) {
            promise->set_value({ ok, v });
        }));
    });
    return future.get();
}

// The keys in the object's own iteration order, so the expectations below check their order as
// well.
std::vector<std::string> keys(const ojson& o)
{
    std::vector<std::string> out;
    for (auto it = o.begin(); it != o.end(); ++it)
        out.push_back(it.key());
    return out;
}

} // namespace

TEST(CheckCommands, KeyringCheckFollowsTheSecretServiceOnTheBus)
{
    const char* kind = std::getenv("KELVANE_BUS_KIND");
    ASSERT_TRUE(kind) << "run me through tests/support/private-bus";
    // Only "keyring" means the private bus carries a Secret Service.
    const bool keyring = std::string_view(kind) == "keyring";
    test::TempDir dir;
    HeadlessApp app(dir / "data");
    Dispatcher dispatcher;
    register_check_commands(dispatcher);

    Answer media = call(dispatcher, app, "media_support");
    ASSERT_TRUE(media.ok) << media.value.dump();
    EXPECT_EQ(keys(media.value), (std::vector<std::string> { "video", "audioSink", "h264" }));

    // The keyring is the third check and only degraded, so without it allOk must be false.
    Answer report = call(dispatcher, app, "preflight");
    ASSERT_TRUE(report.ok) << report.value.dump();
    EXPECT_EQ(keys(report.value), (std::vector<std::string> { "distro", "checks", "allOk", "hasBlocking" }));
    const ojson& checks = report.value["checks"];
    ASSERT_EQ(checks.size(), 6u);
    EXPECT_EQ(checks[2]["id"], "keyring");
    EXPECT_EQ(checks[2]["ok"], keyring) << kind;
    EXPECT_EQ(checks[2]["severity"], "degraded");
    if (!keyring) {
        EXPECT_EQ(report.value["allOk"], false);
    }
    // Both commands read the one probe of the process.
    EXPECT_EQ(checks[3]["ok"], media.value["audioSink"]);
    EXPECT_EQ(checks[4]["ok"], media.value["h264"]);
}
