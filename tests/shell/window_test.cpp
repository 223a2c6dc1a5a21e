// The real window under Xvfb: its look from the X server's side, the page's bridge (commands,
// events, modules, permissions), the security policy and the navigation rules.
#include "gui_harness.hpp"
#include "kelvane/core/settings.hpp"
#include "kelvane/core/tasks.hpp"
#include "kelvane/test/labelled_number.hpp"
#include "kelvane/test/log_capture.hpp"
#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <gtk/gtk.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <webkit2/webkit2.h>

namespace fs = std::filesystem;
using namespace kelvane;
using namespace kelvane::shell;
using namespace kelvane::shell::testing;

namespace {

int x11_window_of(const std::string& title)
{
    auto out = run_tool({ "xdotool", "search", "--name", "^" + title + "$" });
    if (!out || out->empty())
        return 0;
    return std::stoi(*out);
}

std::string xwininfo(int id) { return run_tool({ "xwininfo", "-id", std::to_string(id) }).value_or(""); }

int field(const std::string& text, const char* name) { return test::labelled_number(text, name).value_or(-99999); }

// The values of xprop's Motif hints line (flags, functions, decorations, ...); empty when the line
// is missing or is not a list of 0x numbers.
std::vector<std::string> motif_hints(const std::string& props)
{
    const std::string label = "_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = ";
    const auto at = props.find(label);
    if (at == std::string::npos)
        return {};
    const auto from = at + label.size();
    const std::string line = props.substr(from, props.find('\n', from) - from);
    std::vector<std::string> values;
    for (std::size_t start = 0;;) {
        const auto comma = line.find(", ", start);
        const std::string value = line.substr(start, comma - start);
        if (value.size() < 3 || value.compare(0, 2, "0x") != 0
            || !std::all_of(value.begin() + 2, value.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; }))
            return {};
        values.push_back(value);
        if (comma == std::string::npos)
            return values;
        start = comma + 2;
    }
}

// Holds the page inside one of its calls, as a slow page would: the page's alert() waits until
// the test lets it go, while the program goes on.
class PageHold {
public:
    explicit PageHold(WebKitWebView* view)
        : view_(WEBKIT_WEB_VIEW(g_object_ref(view)))
    {
        signal_ = g_signal_connect(view_, "script-dialog",
            G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) -> gboolean {
                auto* self = static_cast<PageHold*>(data);
                if (self->dialog_)
                    return FALSE;
                self->dialog_ = webkit_script_dialog_ref(dialog);
                return TRUE;
            }),
            this);
    }
    ~PageHold()
    {
        release();
        g_signal_handler_disconnect(view_, signal_);
        g_object_unref(view_);
    }
    PageHold(const PageHold&) = delete;
    PageHold& operator=(const PageHold&) = delete;

    bool holding() const { return dialog_ != nullptr; }
    void release()
    {
        if (!dialog_)
            return;
        webkit_script_dialog_close(dialog_);
        webkit_script_dialog_unref(dialog_);
        dialog_ = nullptr;
    }

private:
    WebKitWebView* view_;
    WebKitScriptDialog* dialog_ = nullptr;
    gulong signal_ = 0;
};

} // namespace

class WindowGui : public GuiTest { };
class BridgeGui : public GuiTest { };
class PolicyGui : public GuiTest { };
class PermissionGui : public GuiTest { };

TEST_F(WindowGui, OpensCentredFixedSizeUndecoratedWithTitleAndIcon)
{
    open_window();
    int id = 0;
    ASSERT_TRUE(pump_until([&] { return (id = x11_window_of("Kelvane Launcher")) != 0; }));
    ASSERT_TRUE(pump_until([&] { return xwininfo(id).find("IsViewable") != std::string::npos; }));
    const std::string info = xwininfo(id);
    EXPECT_EQ(field(info, "Width"), 1100) << info;
    EXPECT_EQ(field(info, "Height"), 680) << info;
    // Centred on the 1920 x 1080 screen of gui-env.
    EXPECT_EQ(field(info, "Absolute upper-left X"), (1920 - 1100) / 2) << info;
    EXPECT_EQ(field(info, "Absolute upper-left Y"), (1080 - 680) / 2) << info;

    const std::string props = run_tool({ "xprop", "-id", std::to_string(id) }).value_or("");
    EXPECT_NE(props.find("program specified minimum size: 1100 by 680"), std::string::npos) << props;
    EXPECT_NE(props.find("program specified maximum size: 1100 by 680"), std::string::npos) << props;
    // No title bar or border from the desktop: the Motif hints ask for no decorations.
    const auto motif = motif_hints(props);
    ASSERT_GE(motif.size(), 3u) << props;
    EXPECT_EQ(motif[2], "0x0") << "decorations";
    // The 32 x 32 default icon.
    EXPECT_NE(props.find("_NET_WM_ICON(CARDINAL) = \tIcon (32 x 32)"), std::string::npos) << props.substr(0, 2000);

    // The page is ours, from the embedded assets, with the bridge in place.
    EXPECT_EQ(std::string(webkit_web_view_get_uri(app->web_view())), "kelvane-app://localhost/index.html");
    EXPECT_EQ(page("return document.title;"), "Kelvane shell fixture");
    EXPECT_EQ(page("return document.getElementById('root').textContent;"), "shell fixture: bridge ready");

    // A screenshot for people to look at, once the page shows (its background is #0d0f12, the
    // bare window's is GTK's light grey).
    page("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return null;");
    const std::string probe = "1x1+" + std::to_string(410 + 550) + "+" + std::to_string(200 + 400);
    std::string pixel;
    EXPECT_TRUE(pump_until([&] {
        pixel = run_tool({ "import", "-window", "root", "-crop", probe, "txt:-" }).value_or("");
        return pixel.find("srgb(13,15,18)") != std::string::npos;
    })) << "the page never showed on screen: " << pixel;
    const fs::path shot = fs::path(KELVANE_SHELL_ARTEFACTS) / "shell-window.png";
    fs::create_directories(shot.parent_path());
    EXPECT_TRUE(run_tool({ "import", "-window", "root", shot.string() })) << "screenshot";
}

TEST_F(BridgeGui, CommandsRoundTripOnTheMainThreadAndAsTasks)
{
    std::atomic<std::thread::id> task_thread;
    dispatcher.set_body("app_version", [](CommandInput& in) -> CommandResult { return ojson(in.app.info().version); });
    dispatcher.set_body("check_online", [&](CommandInput&) -> CommandResult {
        task_thread = std::this_thread::get_id();
        return ojson(200);
    });
    dispatcher.set_body("session_info", [](CommandInput&) -> CommandResult {
        return ojson { { "loggedIn", false }, { "insecureStorage", true } };
    });
    dispatcher.set_body("pause_download", [](CommandInput&) -> CommandResult {
        return tl::unexpected(CommandError::message("Nothing is downloading right now."));
    });
    dispatcher.set_body("install_game", [](CommandInput&) -> CommandResult { return tl::unexpected(CommandError::backend_unreachable()); });
    open_window();

    EXPECT_EQ(invoke("app_version"), json::parse(R"({"ok":true,"value":"0.1.0"})"));
    EXPECT_EQ(invoke("check_online"), json::parse(R"({"ok":true,"value":200})"));
    EXPECT_NE(task_thread.load(), std::this_thread::get_id()) << "a task ran on the main thread";
    // Key order of an answer survives the trip.
    EXPECT_EQ(page("const v = await window.__KELVANE_IPC__.invoke('session_info'); return Object.keys(v);"),
        json::parse(R"(["loggedIn","insecureStorage"])"));
    // Errors reach the page as the plain text, not as an Error object.
    EXPECT_EQ(invoke("pause_download"), json::parse(R"({"ok":false,"error":"Nothing is downloading right now."})"));
    EXPECT_EQ(invoke("install_game"), json::parse(R"({"ok":false,"error":"could not reach the Kelvane backend"})"));
    // A row without a body still answers.
    EXPECT_EQ(invoke("media_support")["ok"], false);
}

TEST_F(BridgeGui, RejectsNamesOutsideTheCommandsAsSent)
{
    dispatcher.set_body("login", [](CommandInput&) -> CommandResult { ADD_FAILURE() << "login ran"; return ojson(nullptr); });
    open_window();
    for (const char* name : { "Login", "login ", " login", "logins", "", "plugin", "__proto__", "log\u00e9in" }) {
        json r = invoke(name);
        EXPECT_EQ(r, (json { { "ok", false }, { "error", std::string("Command ") + name + " not found" } })) << name;
    }
}

TEST_F(BridgeGui, AppliesTheDispatchersArgumentRulesBeforeAnyBodyRuns)
{
    std::atomic<int> runs { 0 };
    dispatcher.set_body("open_external_url", [&](CommandInput& in) -> CommandResult { ++runs; return ojson(in.text("url")); });
    dispatcher.set_body("switch_song", [&](CommandInput& in) -> CommandResult { ++runs; return ojson(in.opt_text("mode").value_or("")); });
    dispatcher.set_body("change_volume", [&](CommandInput& in) -> CommandResult {
        ++runs;
        return ojson::array({ in.number("volume"), in.opt_bool("commit").value_or(false) });
    });
    dispatcher.set_body("app_version", [&](CommandInput&) -> CommandResult { ++runs; return ojson("0.1.0"); });
    open_window();

    struct Case {
        const char* name;
        const char* cmd;
        std::optional<json> args; // nullopt: no arguments at all
        std::optional<json> value; // answered value, or nullopt for a rejection
        std::vector<std::string> error_words; // words the rejection must name
    };
    const Case cases[] = {
        { "url missing", "open_external_url", json::object(), std::nullopt, { "`url`", "open_external_url", "missing" } },
        { "url a number", "open_external_url", json { { "url", 5 } }, std::nullopt, { "`url`", "open_external_url", "number", "string" } },
        { "url null", "open_external_url", json { { "url", nullptr } }, std::nullopt, { "`url`", "open_external_url", "null" } },
        { "arguments null", "open_external_url", json(nullptr), std::nullopt, { "`url`", "open_external_url" } },
        { "arguments an array", "open_external_url", json::array({ "https://x" }), std::nullopt, { "`url`", "open_external_url" } },
        { "extra keys ignored", "open_external_url", json { { "url", "https://x" }, { "extra", 1 } }, json("https://x"), {} },
        { "keys of other commands ignored", "app_version", json { { "url", "x" } }, json("0.1.0"), {} },
        { "optional mode absent", "switch_song", json::object(), json(""), {} },
        { "optional mode null", "switch_song", json { { "mode", nullptr } }, json(""), {} },
        { "no arguments at all", "switch_song", std::nullopt, json(""), {} },
        { "mode a number", "switch_song", json { { "mode", 3 } }, std::nullopt, { "`mode`", "switch_song", "number", "string" } },
        { "volume without commit", "change_volume", json { { "volume", 25 } }, json::array({ 25.0, false }), {} },
        { "commit null", "change_volume", json { { "volume", 0.5 }, { "commit", nullptr } }, json::array({ 0.5, false }), {} },
        { "commit alone", "change_volume", json { { "commit", true } }, std::nullopt, { "`volume`", "change_volume", "missing" } },
        { "volume a string", "change_volume", json { { "volume", "25" } }, std::nullopt, { "`volume`", "change_volume", "string", "number" } },
        { "commit a string", "change_volume", json { { "volume", 1 }, { "commit", "yes" } }, std::nullopt, { "`commit`", "change_volume", "boolean" } },
    };
    int successes = 0;
    for (const auto& c : cases) {
        json r = invoke(c.cmd, c.args);
        if (c.value) {
            EXPECT_EQ(r, (json { { "ok", true }, { "value", *c.value } })) << c.name;
            ++successes;
        } else {
            ASSERT_EQ(r["ok"], false) << c.name << ": " << r;
            ASSERT_TRUE(r["error"].is_string()) << c.name;
            for (const auto& word : c.error_words)
                EXPECT_NE(r["error"].get<std::string>().find(word), std::string::npos) << c.name << ": " << r["error"] << " lacks " << word;
        }
    }
    // A raw byte payload: refused where a key is read (optional keys too), ignored otherwise.
    for (const char* cmd : { "change_volume", "switch_song", "open_external_url" }) {
        json r = invoke_bytes(cmd, { 1, 2, 3 });
        ASSERT_EQ(r["ok"], false) << cmd;
        EXPECT_NE(r["error"].get<std::string>().find("bytes"), std::string::npos) << r;
        EXPECT_NE(r["error"].get<std::string>().find(cmd), std::string::npos) << r;
    }
    EXPECT_EQ(invoke_bytes("app_version", { 1, 2, 3 }), json::parse(R"({"ok":true,"value":"0.1.0"})"));
    ++successes;
    EXPECT_EQ(runs.load(), successes) << "a body ran for a refused call";
}

TEST_F(BridgeGui, DeliversProgramEventsToPageListenersInOrderUntilUnlisten)
{
    open_window();
    json id = listen("playButtonStatus");
    ASSERT_TRUE(id.is_number()) << id;
    listen("notification");

    std::vector<json> native_payloads;
    app->listen("playButtonStatus", [&](const json& payload) { native_payloads.push_back(payload); });
    // Emitted from a worker thread, as the core's tasks do.
    std::thread([&] {
        app->emit("playButtonStatus", "PLAY");
        app->emit("notification", json::array({ "Successfully logged out!", 1 }));
    }).join();
    EXPECT_EQ(native_payloads, std::vector<json> { "PLAY" }) << "in-process listeners run on the emitting thread";
    ASSERT_TRUE(pump_until([&] { return page_events("notification") == 1; }));
    EXPECT_EQ(page("return window.__events.playButtonStatus;"),
        (json::array({ { { "event", "playButtonStatus" }, { "id", id }, { "payload", "PLAY" } } })));
    EXPECT_EQ(page("return window.__events.notification[0].payload;"), json::array({ "Successfully logged out!", 1 }));

    EXPECT_EQ(invoke("plugin:event|unlisten", json { { "event", "playButtonStatus" }, { "eventId", id } })["ok"], true);
    app->emit("playButtonStatus", "UPDATING");
    app->emit("notification", json::array({ "second", 0 }));
    // Events keep their order: once the second notification is in, the unlistened one would be too.
    ASSERT_TRUE(pump_until([&] { return page_events("notification") == 2; }));
    EXPECT_EQ(page_events("playButtonStatus"), 1u);
}

// A tool printing status lines without pause: the page must not be handed every one of them, yet
// it ends on the newest, and nothing else is lost or reordered on the way.
TEST_F(BridgeGui, ProgressFloodReachesThePageThinnedEndingOnTheNewestWithOtherEventsInOrder)
{
    open_window();
    const json names = { "progressStatus", "progressBar", "progressPausable", "notification" };
    page(R"(
        const ipc = window.__KELVANE_IPC__;
        window.__arrived = [];
        for (const event of input.names) {
            const handler = ipc.transformCallback((m) => window.__arrived.push([m.event, m.payload]));
            await ipc.invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler });
        })",
        { { "names", names } });

    constexpr int kStatuses = 100000;
    const json newest = { "progressStatus", { kStatuses, kStatuses, "chunk " + std::to_string(kStatuses) } };
    const json last = { "notification", { "done", 1 } };
    json sent = json::array();
    std::atomic<bool> emitted { false };
    // The main loop runs meanwhile, as it does while a task floods it.
    std::thread flood([&] {
        auto emit = [&](const json& event) {
            sent.push_back(event);
            app->emit(event[0].get<std::string>(), event[1]);
        };
        emit({ "progressBar", true });
        emit({ "progressPausable", true });
        for (int i = 1; i <= kStatuses; ++i) {
            emit({ "progressStatus", { i, kStatuses, "chunk " + std::to_string(i) } });
            if (i % 10000 == 0)
                emit({ "notification", { "at " + std::to_string(i), 0 } });
        }
        emit({ "progressPausable", false });
        emit({ "progressBar", false });
        emit({ "progressStatus", { 0, 0, "next run" } });
        emit(last);
        emitted = true;
    });
    const bool ended = pump_until([&] { return emitted && page("return window.__arrived.at(-1);") == last; });
    flood.join();
    ASSERT_TRUE(ended) << "the page never got the last event";
    const json arrived = page("return window.__arrived;");

    // In the order sent, nothing made up: a later status never overtakes the progressBar false.
    std::size_t at = 0;
    for (const auto& event : arrived) {
        while (at < sent.size() && sent[at] != event)
            ++at;
        ASSERT_LT(at, sent.size()) << "out of order or never sent: " << event;
        ++at;
    }
    auto without_replaceable = [](const json& events) {
        json out = json::array();
        for (const auto& e : events)
            if (e[0] != "progressStatus" && e[0] != "progressPausable")
                out.push_back(e);
        return out;
    };
    EXPECT_EQ(without_replaceable(arrived), without_replaceable(sent)) << "an event of another kind went missing";
    const auto bar_off = std::find(arrived.begin(), arrived.end(), json { "progressBar", false });
    ASSERT_NE(bar_off, arrived.end());
    EXPECT_NE(std::find(arrived.begin(), bar_off, newest), bar_off) << "the flood's newest status never arrived";
    EXPECT_EQ(*std::prev(bar_off), (json { "progressPausable", false }));
    EXPECT_LT(std::count_if(arrived.begin(), arrived.end(), [](const json& e) { return e[0] == "progressStatus"; }),
        kStatuses / 10);
}

// The page is slow in one progressStatus, so the next one waits; meanwhile the program emits
// another progressStatus, then an event that sets what the answer of a command sets, then that
// command answers. The page must see both events before the answer and end in the answer's state.
// A call that ends without an answer gets its rejection in the same place.
TEST_F(BridgeGui, ReplyNeverOvertakesEventsWaitingBehindASlowProgressStatus)
{
    struct Case {
        const char* command;
        const char* event; // writes the same page state as the command's answer
        json event_payload;
        json answer;
        bool answers = true; // else the task ends without answering
    };
    const Case cases[] = {
        { "check_online", "playButtonStatus", "LOGIN", 503 }, // a task
        { "toggle_music", "musicPlaying", false, true }, // a main-thread command
        { "install_game", "progressBar", false, nullptr }, // the card closes before the button frees
        { "game_launch", "playButtonStatus", "PLAY", nullptr, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const json second = { 2, 3, "second" };
        dispatcher.set_body(c.command, [&](CommandInput& in) -> CommandResult {
            in.app.emit("progressStatus", second);
            in.app.emit(c.event, c.event_payload);
            // Not a std::exception: the dispatcher lets it through, the task pool catches it and
            // drops the call's reply holder unanswered.
            if (!c.answers)
                throw 0;
            return c.answer;
        });
        open_window();
        {
            PageHold hold(app->web_view());
            page(R"(
                const ipc = window.__KELVANE_IPC__;
                window.__arrived = [];
                window.__state = null;
                const onStatus = ipc.transformCallback((m) => {
                    window.__arrived.push([m.event, m.payload]);
                    if (m.payload[2] !== 'slow') return;
                    ipc.invoke(input.command).then((v) => {
                        window.__arrived.push(['answer', v]);
                        window.__state = v;
                    }, (e) => window.__arrived.push(['rejection', e]));
                    alert('slow');
                });
                const onEvent = ipc.transformCallback((m) => {
                    window.__arrived.push([m.event, m.payload]);
                    window.__state = m.payload;
                });
                await ipc.invoke('plugin:event|listen', { event: 'progressStatus', target: { kind: 'Any' }, handler: onStatus });
                await ipc.invoke('plugin:event|listen', { event: input.event, target: { kind: 'Any' }, handler: onEvent });
                return null;)",
                { { "command", c.command }, { "event", c.event } });

            const json slow = { 1, 3, "slow" };
            app->emit("progressStatus", slow);
            ASSERT_TRUE(pump_until([&] { return hold.holding(); })) << "the page never got the slow status";
            // The command has answered, and whatever the main loop had to do with it is done.
            TaskPool::shared().wait_idle();
            pump_pending();
            hold.release();
            ASSERT_TRUE(pump_until([&] { return page("return window.__arrived.length;") == 4; }));
            const json last = c.answers ? json { "answer", c.answer } : json { "rejection", "the launcher ended the call without an answer" };
            EXPECT_EQ(page("return window.__arrived;"),
                json::array({ { "progressStatus", slow }, { "progressStatus", second }, { c.event, c.event_payload }, last }));
            EXPECT_EQ(page("return window.__state;"), c.answers ? c.answer : c.event_payload);
        }
        app.reset();
        pump_pending();
    }
}

// The page goes while a call into it is in flight and an answer waits behind the next
// progressStatus: what the old page leaves unfinished must not hold back the new page's answers
// and events.
TEST_F(BridgeGui, AnswersAndEventsReachTheReloadedPageWhenThePageWentMidCall)
{
    std::atomic<bool> answered { false };
    dispatcher.set_body("check_online", [&](CommandInput& in) -> CommandResult {
        in.app.emit("progressStatus", json { 2, 3, "second" });
        answered = true;
        return ojson(0);
    });
    dispatcher.set_body("app_version", [](CommandInput& in) -> CommandResult { return ojson(in.app.info().version); });
    struct Case {
        const char* name;
        bool reload_from_page; // else the web process ends and the program reloads the page
    };
    for (const Case& c : { Case { "the page reloads itself", true }, Case { "its web process ends", false } }) {
        SCOPED_TRACE(c.name);
        answered = false;
        open_window();
        int loads = 0;
        app->on_page_loaded = [&] { ++loads; };
        {
            PageHold hold(app->web_view());
            page(R"(
                const ipc = window.__KELVANE_IPC__;
                const onStatus = ipc.transformCallback((m) => {
                    if (m.payload[2] !== 'slow') return;
                    ipc.invoke('check_online');
                    if (input.reload) location.reload();
                    alert('slow');
                });
                await ipc.invoke('plugin:event|listen', { event: 'progressStatus', target: { kind: 'Any' }, handler: onStatus });
                return null;)",
                { { "reload", c.reload_from_page } });
            app->emit("progressStatus", json { 1, 3, "slow" });
            ASSERT_TRUE(pump_until([&] { return hold.holding(); }));
            TaskPool::shared().wait_idle();
            pump_pending();
            ASSERT_TRUE(answered);
            if (!c.reload_from_page) {
                webkit_web_view_terminate_web_process(app->web_view());
                pump_pending();
                webkit_web_view_reload(app->web_view());
            }
        }
        ASSERT_TRUE(pump_until([&] { return loads == 1; })) << "the page did not come back";
        EXPECT_EQ(invoke("app_version"), json::parse(R"({"ok":true,"value":"0.1.0"})"));
        listen("progressStatus");
        listen("notification");
        app->emit("progressStatus", json { 1, 1, "new page" });
        app->emit("notification", json::array({ "after", 0 }));
        ASSERT_TRUE(pump_until([&] { return page_events("notification") == 1; }));
        EXPECT_EQ(page("return window.__events.progressStatus.map((m) => m.payload);"), json::array({ { 1, 1, "new page" } }));
        app.reset();
        pump_pending();
    }
}

namespace {

// Set when the app lets go of what it was given at its creation, as the last of its parts go.
struct AppGone {
    std::mutex mutex;
    std::condition_variable changed;
    bool gone = false;

    // Options whose terminate tells this one when the app has gone.
    static ShellApp::Options options_telling(std::shared_ptr<AppGone> state)
    {
        struct Teller {
            explicit Teller(std::shared_ptr<AppGone> state)
                : state(std::move(state))
            {
            }
            Teller(const Teller&) = delete;
            Teller& operator=(const Teller&) = delete;
            std::shared_ptr<AppGone> state;
            ~Teller()
            {
                std::lock_guard lock(state->mutex);
                state->gone = true;
                state->changed.notify_all();
            }
        };
        ShellApp::Options options;
        options.terminate = [teller = std::make_shared<Teller>(std::move(state))](int) { };
        return options;
    }
};

} // namespace

// Tasks that outlive the app, or try to. Keeps the process until every task has run, wherever
// the harness let them run.
class LateTaskGui : public GuiTest {
protected:
    ~LateTaskGui() override { TaskPool::shared().wait_idle(); }

    // Opens the window and has the page call check_online, whose task waits until the app has
    // gone (at most `limit`) and then ends as `end` does. Returns once the task has started.
    void call_task_awaiting_the_apps_end(std::chrono::seconds limit, std::function<CommandResult()> end)
    {
        auto app_gone = std::make_shared<AppGone>();
        auto started = std::make_shared<std::atomic<bool>>(false);
        dispatcher.set_body("check_online", [app_gone, started, limit, end](CommandInput&) -> CommandResult {
            *started = true;
            {
                std::unique_lock lock(app_gone->mutex);
                app_gone->changed.wait_for(lock, limit, [&] { return app_gone->gone; });
            }
            return end();
        });
        open_window(AppGone::options_telling(app_gone));
        page("window.__KELVANE_IPC__.invoke('check_online'); return null;");
        ASSERT_TRUE(pump_until([&] { return started->load(); }));
    }
};

// A task that is still to answer when the test's body ends: the app must still be there when it
// does. It answers once the app has gone, or after a while if the app stays for it (a memory
// error under the sanitizer build otherwise).
TEST_F(LateTaskGui, TaskStillRunningWhenTheTestEndsAnswersBeforeTheAppGoes)
{
    call_task_awaiting_the_apps_end(std::chrono::seconds(3), [] { return CommandResult(ojson(200)); });
}

// A call whose task ends without an answer only after the app went: its rejection cannot go
// after the app's events any more and is sent on its own.
TEST_F(LateTaskGui, CallEndingUnansweredAfterTheAppWentIsRejectedWithoutTheApp)
{
    // As in ReplyNeverOvertakesEventsWaitingBehindASlowProgressStatus: the pool drops the reply.
    call_task_awaiting_the_apps_end(std::chrono::seconds(60), []() -> CommandResult { throw 0; });
    app.reset();
    TaskPool::shared().wait_idle();
    pump_pending();
}

// A call whose task answers only after the app went: the answer has no page left to go to and is
// dropped, without reaching into the app (a memory error under the sanitizer build otherwise).
TEST_F(LateTaskGui, CallAnsweredAfterTheAppWentIsDroppedWithoutTheApp)
{
    test::LogCapture log;
    call_task_awaiting_the_apps_end(std::chrono::seconds(60), [] { return CommandResult(ojson(200)); });
    app.reset();
    TaskPool::shared().wait_idle();
    pump_pending();
    EXPECT_TRUE(log.contains("[DEBUG] dropped the answer to a page call: its window is gone")) << log.text();
}

TEST_F(BridgeGui, KeepsPageEmittedEventsAwayFromTheProgramsListeners)
{
    open_window();
    std::atomic<int> native { 0 };
    app->listen("deep-link://new-url", [&](const json&) { ++native; });
    listen("deep-link://new-url");
    listen("done");
    json r = invoke("plugin:event|emit", json { { "event", "deep-link://new-url" }, { "payload", json::array({ "kelvane://discordauth/t" }) } });
    EXPECT_EQ(r, json::parse(R"({"ok":true,"value":null})"));
    invoke("plugin:event|emit_to", json { { "target", { { "kind", "Any" } } }, { "event", "deep-link://new-url" }, { "payload", json::array() } });
    invoke("plugin:event|emit", json { { "event", "done" } });
    ASSERT_TRUE(pump_until([&] { return page_events("done") == 1; }));
    EXPECT_EQ(page_events("deep-link://new-url"), 2u) << "page listeners get page events";
    EXPECT_EQ(native.load(), 0) << "a page event reached an in-process listener";
    EXPECT_EQ(invoke("plugin:event|listen", json { { "event", "bad name" }, { "handler", 1 } })["ok"], false);
}

TEST_F(PolicyGui, RefusesInlineScriptAndEvalAndTravelsAsAHeader)
{
    open_window();
    json results = page("return window.__fixture;");
    EXPECT_EQ(results["eval"], "EvalError") << results;
    EXPECT_EQ(results["fn"], "EvalError") << results;
    EXPECT_TRUE(page("return window.__inlineRan === undefined;").get<bool>()) << "an inline script ran";
    ASSERT_TRUE(pump_until([&] { return page("return window.__fixture.violations.includes('script-src');") == true; }));

    json fetched = page(R"(
        const index = await fetch('./index.html');
        const missing = await fetch('./missing.js');
        const script = await fetch('./assets/fixture.js');
        return { status: index.status, csp: index.headers.get('content-security-policy'),
                 type: index.headers.get('content-type'), missing: missing.status,
                 scriptCsp: script.headers.get('content-security-policy'), scriptType: script.headers.get('content-type') };)");
    EXPECT_EQ(fetched["status"], 200);
    EXPECT_EQ(fetched["csp"], policy_with_script_hashes(context->config.security.csp, context->assets.global_script_hashes));
    EXPECT_EQ(fetched["type"], "text/html");
    EXPECT_EQ(fetched["missing"], 404);
    EXPECT_EQ(fetched["scriptCsp"], nullptr);
    EXPECT_EQ(fetched["scriptType"], "text/javascript");
    // A script from another origin is refused too.
    json foreign = page(R"(
        return await new Promise((resolve) => {
            const s = document.createElement('script');
            s.src = 'https://scripts.example.invalid/x.js';
            s.onload = () => resolve('loaded');
            s.onerror = () => resolve('refused');
            document.head.appendChild(s);
        });)");
    EXPECT_EQ(foreign, "refused");
}

TEST_F(PermissionGui, RefusesModuleCommandsOutsideTheTable)
{
    open_window();
    for (const char* cmd : { "plugin:window|set_size", "plugin:window|maximize", "plugin:window|set_title", "plugin:store|delete",
             "plugin:store|clear", "plugin:clipboard-manager|read_text", "plugin:dialog|save", "plugin:dialog|message",
             "plugin:deep-link|register", "plugin:log|log", "plugin:window-state|save_window_state", "plugin:shell|open",
             "plugin:window|minimize ", "plugin:" }) {
        json r = invoke(cmd, json { { "label", "main" } });
        ASSERT_EQ(r["ok"], false) << cmd;
        EXPECT_EQ(r["error"], std::string(cmd) + " not allowed: the launcher's permissions do not grant it to its page");
    }
    EXPECT_EQ(invoke("plugin:window|is_resizable"), json::parse(R"({"ok":true,"value":false})"));
    EXPECT_EQ(invoke("plugin:window|is_maximizable"), json::parse(R"({"ok":true,"value":false})"));
    EXPECT_EQ(invoke("plugin:window|is_decorated"), json::parse(R"({"ok":true,"value":false})"));
    EXPECT_EQ(invoke("plugin:window|title"), json::parse(R"({"ok":true,"value":"Kelvane Launcher"})"));
    EXPECT_EQ(invoke("plugin:window|inner_size"), json::parse(R"({"ok":true,"value":{"width":1100,"height":680}})"));
    EXPECT_EQ(invoke("plugin:app|version"), json::parse(R"({"ok":true,"value":"0.1.0"})"));
    EXPECT_EQ(invoke("plugin:window|internal_toggle_maximize"), json::parse(R"({"ok":true,"value":null})"));
    EXPECT_EQ(invoke("plugin:path|join", json { { "paths", json::array({ "a", "b" }) } }),
        json::parse(R"({"ok":false,"error":"plugin:path|join is not supported by this shell"})"));
    EXPECT_EQ(invoke("plugin:window|minimize", json { { "label", "other" } })["ok"], false);
    EXPECT_EQ(invoke_bytes("plugin:window|minimize", { 1 })["ok"], false);
}

TEST_F(BridgeGui, StoreSharesOneStoreWithTheProgramAndOpensOnlyStorageJson)
{
    open_window();
    // The program opened the store first and keeps a key the page knows nothing of.
    set_setting(*app, "music_is_playing", false);

    json loaded = invoke("plugin:store|load", json { { "path", "storage.json" }, { "options", { { "autoSave", false } } } });
    ASSERT_EQ(loaded["ok"], true) << loaded;
    const json rid = loaded["value"];
    listen("store://change");
    EXPECT_EQ(invoke("plugin:store|get", json { { "rid", rid }, { "key", "music_is_playing" } }), json::parse(R"({"ok":true,"value":[false,true]})"));
    EXPECT_EQ(invoke("plugin:store|get", json { { "rid", rid }, { "key", "compat_tool" } }), json::parse(R"({"ok":true,"value":[null,false]})"));
    EXPECT_EQ(invoke("plugin:store|set", json { { "rid", rid }, { "key", "compat_tool" }, { "value", "proton" } })["ok"], true);
    EXPECT_EQ(invoke("plugin:store|save", json { { "rid", rid } })["ok"], true);
    // The program reads what the page wrote, and the file holds both sides' keys.
    EXPECT_EQ(setting_string(*app, "compat_tool"), "proton");
    json file = json::parse(test::read_text(home.app_data() / "storage.json"));
    EXPECT_EQ(file, json::parse(R"({"compat_tool":"proton","music_is_playing":false})"));
    ASSERT_TRUE(pump_until([&] { return page_events("store://change") == 1; }));
    EXPECT_EQ(page("const m = window.__events['store://change'][0].payload; return [m.key, m.value];"), json::parse(R"(["compat_tool","proton"])"));

    for (const char* path : { "other.json", "../storage.json", "/etc/passwd", "sub/storage.json", "storage.json ", "" }) {
        json r = invoke("plugin:store|load", json { { "path", path } });
        EXPECT_EQ(r, json::parse(R"({"ok":false,"error":"the page may only open storage.json"})")) << path;
    }
    EXPECT_EQ(invoke("plugin:store|get", json { { "rid", 999 }, { "key", "x" } })["ok"], false);
    EXPECT_EQ(invoke("plugin:store|get", json { { "rid", "1" }, { "key", "x" } })["ok"], false);
    EXPECT_FALSE(fs::exists(home.app_data() / "other.json"));
}

TEST_F(WindowGui, CloseFromThePageSavesTheStoresAndExitsZero)
{
    open_window();
    bool step_ran = false;
    app->add_exit_step([&] { step_ran = true; });
    auto store = app->stores().open("storage.json", std::chrono::milliseconds(60'000));
    ASSERT_TRUE(store);
    (*store)->set("sound_is_muted", true); // waits for its (long) delay: only the exit writes it
    EXPECT_EQ(invoke("plugin:window|close", json { { "label", "main" } }), json::parse(R"({"ok":true,"value":null})"));
    ASSERT_TRUE(pump_until([&] { return exit_code.has_value(); }));
    EXPECT_EQ(*exit_code, 0);
    EXPECT_TRUE(step_ran);
    EXPECT_EQ(json::parse(test::read_text(home.app_data() / "storage.json")), json::parse(R"({"sound_is_muted":true})"));
}

TEST_F(WindowGui, ComesBackWhenFocused)
{
    open_window();
    gtk_widget_hide(GTK_WIDGET(app->window()));
    app->focus_main_window();
    ASSERT_TRUE(pump_until([&] { return gtk_widget_is_visible(GTK_WIDGET(app->window())); }));
    app->exit(3);
    ASSERT_TRUE(pump_until([&] { return exit_code.has_value(); }));
    EXPECT_EQ(*exit_code, 3);
}

TEST_F(WindowGui, PageCannotNavigateAwayOrOpenWindows)
{
    open_window();
    EXPECT_EQ(page("return window.open('https://example.invalid/') === null;"), true);
    page("window.location.href = 'https://example.invalid/phish'; return null;");
    // Decisions are taken in order: once our own next page has loaded, the foreign one was refused.
    page("setTimeout(() => { window.location.href = 'kelvane-app://localhost/index.html?again'; }, 0); return null;");
    ASSERT_TRUE(pump_until([&] {
        const char* uri = webkit_web_view_get_uri(app->web_view());
        return app->page_loaded() && uri && std::string(uri) == "kelvane-app://localhost/index.html?again";
    }));
    GList* toplevels = gtk_window_list_toplevels();
    int windows = 0;
    for (GList* l = toplevels; l; l = l->next)
        windows += gtk_widget_get_visible(GTK_WIDGET(l->data)) ? 1 : 0;
    g_list_free(toplevels);
    EXPECT_EQ(windows, 1);
    // A frame from elsewhere gets nothing either (the policy's default-src).
    json framed = page(R"(
        return await new Promise((resolve) => {
            const f = document.createElement('iframe');
            f.src = 'https://example.invalid/';
            document.addEventListener('securitypolicyviolation', (e) => {
                if (e.blockedURI.includes('example.invalid')) resolve(e.violatedDirective);
            });
            document.body.appendChild(f);
        });)");
    EXPECT_TRUE(framed == "frame-src" || framed == "default-src" || framed == "child-src") << framed;
    // The bridge still answers on the reloaded page.
    EXPECT_EQ(invoke("plugin:app|name"), json::parse(R"({"ok":true,"value":"Kelvane Launcher"})"));
}

TEST_F(WindowGui, DragRegionMovesTheWindowAndItsButtonsDoNot)
{
    open_window();
    int id = 0;
    ASSERT_TRUE(pump_until([&] { return (id = x11_window_of("Kelvane Launcher")) != 0 && xwininfo(id).find("IsViewable") != std::string::npos; }));
    page("window.__downs = 0; document.addEventListener('mousedown', () => window.__downs++); return null;");
    const int x0 = (1920 - 1100) / 2, y0 = (1080 - 680) / 2;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    auto grabbed = [&] { return gdk_display_device_is_grabbed(gdk_display_get_default(), gdk_seat_get_pointer(seat)); };

    // A press and release on the close button inside the region: no drag.
    const int bx = x0 + 1100 - 20, by = y0 + 14;
    ASSERT_TRUE(run_tool({ "xdotool", "mousemove", std::to_string(bx), std::to_string(by), "mousedown", "1" }));
    ASSERT_TRUE(pump_until([&] { return page("return window.__downs;") == 1; }));
    // Let a would-be start_dragging message arrive before looking.
    EXPECT_EQ(invoke("plugin:app|name")["ok"], true);
    EXPECT_FALSE(grabbed()) << "a press on a button in the drag region started a drag";
    ASSERT_TRUE(run_tool({ "xdotool", "mouseup", "1" }));

    // A press on the title text: the window follows the pointer until release.
    ASSERT_TRUE(run_tool({ "xdotool", "mousemove", std::to_string(x0 + 20), std::to_string(y0 + 20), "mousedown", "1" }));
    ASSERT_TRUE(pump_until([&] { return page("return window.__downs;") == 2; }));
    ASSERT_TRUE(pump_until(grabbed)) << "no move drag started";
    ASSERT_TRUE(run_tool({ "xdotool", "mousemove", std::to_string(x0 + 120), std::to_string(y0 + 70) }));
    ASSERT_TRUE(pump_until([&] {
        std::string info = xwininfo(id);
        return field(info, "Absolute upper-left X") == x0 + 100 && field(info, "Absolute upper-left Y") == y0 + 50;
    })) << xwininfo(id);
    // After the release the drag is over: a further move (which also lets the grab's end be
    // seen) leaves the window where it is.
    ASSERT_TRUE(run_tool({ "xdotool", "mouseup", "1", "mousemove_relative", "30", "30" }));
    // xdotool has gone: a round trip to the server brings every event it caused.
    gdk_display_sync(gdk_display_get_default());
    pump_pending();
    const std::string after = xwininfo(id);
    EXPECT_EQ(field(after, "Absolute upper-left X"), x0 + 100) << after;
    EXPECT_EQ(field(after, "Absolute upper-left Y"), y0 + 50) << after;
}

TEST_F(BridgeGui, WritesTheClipboard)
{
    open_window();
    EXPECT_EQ(invoke("plugin:clipboard-manager|write_text", json { { "text", "kelvane://discordauth/ünïcode" } }),
        json::parse(R"({"ok":true,"value":null})"));
    char* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "kelvane://discordauth/ünïcode");
    g_free(text);
    EXPECT_EQ(invoke("plugin:clipboard-manager|write_text", json::object())["ok"], false);
}

TEST_F(BridgeGui, FileDialogAnswersTheChosenFolderOrNull)
{
    open_window();
    const fs::path chosen = home.home() / "games";
    fs::create_directories(chosen);
    // Main thread: answers the first file chooser that appears.
    auto answer = [&](int response) {
        ASSERT_TRUE(pump_until([&] {
            GList* toplevels = gtk_window_list_toplevels();
            GtkWidget* dialog = nullptr;
            for (GList* l = toplevels; l; l = l->next)
                if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
                    dialog = GTK_WIDGET(l->data);
            g_list_free(toplevels);
            if (!dialog)
                return false;
            if (response == GTK_RESPONSE_ACCEPT) {
                gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), chosen.c_str());
                // The folder loads in the background; accept once the chooser names it.
                EXPECT_TRUE(pump_until([&] {
                    char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
                    bool ready = name && chosen == name;
                    g_free(name);
                    return ready;
                }));
            }
            gtk_dialog_response(GTK_DIALOG(dialog), response);
            return true;
        }));
    };
    // The page's call stays open while the dialog shows; start it without waiting for it.
    auto start = [&](bool directory) {
        page("window.__dialog = undefined; window.__KELVANE_IPC__.invoke('plugin:dialog|open', { options: { directory: input.directory, multiple: false } })"
             ".then((v) => { window.__dialog = { v }; }, (e) => { window.__dialog = { e }; }); return null;",
            { { "directory", directory } });
    };
    start(true);
    answer(GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(pump_until([&] { return page("return window.__dialog !== undefined;") == true; }));
    EXPECT_EQ(page("return window.__dialog;"), json::parse(R"({"v":null})"));

    start(true);
    answer(GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(pump_until([&] { return page("return window.__dialog !== undefined;") == true; }));
    EXPECT_EQ(page("return window.__dialog;"), (json { { "v", chosen.string() } }));
}
