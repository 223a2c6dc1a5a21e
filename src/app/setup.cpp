#include "kelvane/app/setup.hpp"

#include "kelvane/api/http.hpp"
#include "kelvane/app/launcher_state.hpp"
#include "kelvane/core/log.hpp"
#include "kelvane/core/text.hpp"
#include <atomic>
#include <mutex>

namespace kelvane::app {
namespace {

struct Hooks {
    std::mutex mutex;
    AuthCallback auth = placeholder_auth_callback;
    StartupTask startup = placeholder_startup_auth;
};

Hooks& hooks()
{
    static Hooks h;
    return h;
}

// Per application: whether the deep-link module announced an address since the last second
// start. The module announces a second start's only argument (on the single-instance thread)
// before that start reaches on_second_instance.
struct DeepLinkIntake {
    std::atomic<bool> announced { false };
};

DeepLinkIntake& intake(App& app)
{
    if (auto existing = app.states().get<DeepLinkIntake>())
        return *existing;
    app.states().manage(std::make_shared<DeepLinkIntake>());
    return *app.states().get<DeepLinkIntake>();
}

// RFC 3986: a scheme, then ":". The deep-link module has parsed these already; this keeps a
// payload that is not a list of addresses from reaching the intake.
bool is_absolute_url(std::string_view text)
{
    auto colon = text.find(':');
    if (colon == 0 || colon == std::string_view::npos)
        return false;
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!alpha(text[0]))
        return false;
    for (char c : text.substr(0, colon))
        if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
            return false;
    for (char c : text)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F)
            return false;
    return true;
}

} // namespace

void set_auth_callback(AuthCallback callback)
{
    std::lock_guard lock(hooks().mutex);
    hooks().auth = callback ? std::move(callback) : AuthCallback(placeholder_auth_callback);
}

void set_startup_auth(StartupTask task)
{
    std::lock_guard lock(hooks().mutex);
    hooks().startup = task ? std::move(task) : StartupTask(placeholder_startup_auth);
}

void placeholder_auth_callback(App&, std::string url)
{
    log::info(log::kAuth, "received a sign-in address for {}; sign-in is not available in this build", api::loggable_url(url));
}

void placeholder_startup_auth(App& app) { compute_launcher_state(app); }

TraySpec tray_spec(App& app)
{
    TraySpec spec;
    spec.id = "main";
    spec.tooltip = "Kelvane Launcher";
    spec.items = { { "show", "Show launcher" }, { "quit", "Quit" } };
    // Main thread, once per menu choice.
    spec.on_menu = [&app](const std::string& id) { on_tray_menu_event(app, id); };
    return spec;
}

void on_tray_menu_event(App& app, std::string_view id)
{
    if (id == "show")
        app.focus_main_window();
    else if (id == "quit")
        app.exit(0);
}

void setup_app(App& app)
{
    intake(app);
    // The emitter's thread (the single-instance listener's, for second starts).
    app.listen(std::string(kDeepLinkEvent), [&app](const json& payload) { on_deep_link_event(app, payload); });

    if (auto tray = app.build_tray(tray_spec(app)); !tray)
        log::warn(log::kCore, "could not create the tray icon: {}", tray.error().message);

    StartupTask startup;
    {
        std::lock_guard lock(hooks().mutex);
        startup = hooks().startup;
    }
    app.spawn([&app, startup = std::move(startup)] { startup(app); });
}

void on_deep_link_event(App& app, const json& payload)
{
    if (!payload.is_array())
        return;
    std::vector<std::string> texts;
    for (const auto& element : payload) {
        if (!element.is_string() || !is_absolute_url(element.get_ref<const std::string&>()))
            return;
        texts.push_back(element.get<std::string>());
    }
    // A second start's only argument arrives here in the URL parser's written-back form, which can
    // differ from what was given (escapes re-cased, blanks encoded) and would change the token:
    // take the argument as given instead, with only its scheme lower-cased.
    if (const auto* raw = SecondStartScope::current(); raw && raw->size() == 2 && texts.size() == 1) {
        const std::string& given = (*raw)[1];
        if (given.size() >= 10 && ascii_lower(given.substr(0, 10)) == "kelvane://")
            texts[0] = "kelvane://" + given.substr(10);
    }
    intake(app).announced = true;
    handle_urls(app, std::move(texts));
}

void on_second_instance(App& app, std::vector<std::string> argv, std::string /*cwd*/)
{
    bool announced = intake(app).announced.exchange(false);
    app.focus_main_window();
    // The event carried this start's one argument (in its written-back form); taking the raw
    // argument too would start a second sign-in for the same address.
    if (announced && argv.size() == 2)
        return;
    handle_urls(app, std::move(argv));
}

void handle_urls(App& app, std::vector<std::string> texts)
{
    AuthCallback callback;
    {
        std::lock_guard lock(hooks().mutex);
        callback = hooks().auth;
    }
    for (auto& text : texts) {
        if (text.size() < 10 || std::string_view(text).substr(0, 10) != "kelvane://")
            continue;
        app.spawn([&app, callback, url = std::move(text)]() mutable { callback(app, std::move(url)); });
    }
}

} // namespace kelvane::app
