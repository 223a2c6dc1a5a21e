/*
 * Builds the launcher's fixed application context: its identity, one fixed-size main window,
 * release and development content security policies derived from two https origins, build
 * settings, icons, deep-link settings, package version and permission table. build_app_context
 * throws when a built-in value fails to parse. build_app_context_on_thread runs it on a separate
 * thread with a large stack, turns any throw or thread failure into exit status 101, and moves the
 * finished context back to the caller.
 */
#include "kelvane/shell/context.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <glib.h>
#include <optional>
#include <pthread.h>
#include <stdexcept>

#ifndef KELVANE_MEDIA_ORIGIN
// Whatever value is given for either origin must pass https_origin, or building the context
// throws.
#define KELVANE_MEDIA_ORIGIN "https://media.kelvane.example"
#endif
#ifndef KELVANE_BACKEND_ORIGIN
#define KELVANE_BACKEND_ORIGIN "https://api.kelvane.example"
#endif

namespace kelvane::shell {

namespace {

// Joins the pairs in the given order: {{"a","x"},{"b","y"}} gives "a x; b y".
std::string join_directives(const std::vector<std::pair<std::string, std::string>>& directives)
{
    std::string out;
    for (const auto& [name, sources] : directives) {
        if (!out.empty())
            out += "; ";
        out += name + " " + sources;
    }
    return out;
}

} // namespace

const WindowConfig& AppContext::main_window() const
{
    for (const auto& w : config.windows)
        if (w.label == "main")
            return w;
    // build_app_context always adds a window labelled "main", so a context built by it never
    // reaches this throw.
    throw std::logic_error("the configuration has no window \"main\"");
}

std::string https_origin(std::string_view address)
{
    constexpr std::string_view scheme = "https://";
    if (!address.starts_with(scheme))
        return {};
    std::size_t end = address.find_first_of("/?#", scheme.size());
    std::string_view origin = address.substr(0, end);
    if (origin.size() == scheme.size() || origin.find('@') != std::string_view::npos)
        return {};
    return std::string(origin);
}

std::string release_policy(std::string_view media, std::string_view backend)
{
    const std::string m(media), b(backend);
    return join_directives({
        { "default-src", "'self'" },
        { "script-src", "'self'" },
        { "style-src", "'self' 'unsafe-inline'" },
        { "img-src", "'self' asset: http://asset.localhost data:" },
        { "media-src", "'self' " + m },
        { "connect-src", "'self' ipc: http://ipc.localhost " + b + " " + m },
    });
}

// The same directives as the release policy, with the development server on localhost:1420 added
// for scripts, images, HTTP and websocket connections, plus inline and eval scripts.
std::string development_policy(std::string_view media, std::string_view backend)
{
    const std::string m(media), b(backend);
    return join_directives({
        { "default-src", "'self'" },
        { "script-src", "'self' 'unsafe-inline' 'unsafe-eval' http://localhost:1420" },
        { "style-src", "'self' 'unsafe-inline'" },
        { "img-src", "'self' asset: http://asset.localhost data: http://localhost:1420" },
        { "media-src", "'self' " + m },
        { "connect-src", "'self' ipc: http://ipc.localhost ws://localhost:1420 http://localhost:1420 " + b + " " + m },
    });
}

Result<SemVer> parse_semver(std::string_view text)
{
    SemVer v;
    std::string_view core = text;
    // Build metadata is cut first at '+', then the prerelease at the first '-' left, so
    // "1.2.3-rc.1+b5" gives pre "rc.1" and build "b5".
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        v.build = std::string(core.substr(plus + 1));
        core = core.substr(0, plus);
    }
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(core.substr(dash + 1));
        core = core.substr(0, dash);
    }
    std::uint64_t* parts[3] = { &v.major, &v.minor, &v.patch };
    for (int i = 0; i < 3; ++i) {
        std::size_t dot = i < 2 ? core.find('.') : core.size();
        if (dot == std::string_view::npos)
            return fail("not a semantic version: {}", text);
        std::string_view n = core.substr(0, dot);
        if (n.empty() || (n.size() > 1 && n[0] == '0'))
            return fail("not a semantic version: {}", text);
        auto [ptr, ec] = std::from_chars(n.data(), n.data() + n.size(), *parts[i]);
        if (ec != std::errc() || ptr != n.data() + n.size())
            return fail("not a semantic version: {}", text);
        core = i < 2 ? core.substr(dot + 1) : std::string_view {};
    }
    return v;
}

AppContext build_app_context(PageAssets assets)
{
    AppContext ctx;
    ctx.config.identity = { "Kelvane Launcher", "0.1.0", "cc.kelvane.launcher.community" };

    WindowConfig main;
    main.label = "main";
    main.url = "index.html";
    main.title = "Kelvane Launcher";
    // Each size equals its own minimum and maximum; with resizable false, the window stays at 1100
    // by 680.
    main.width = main.min_width = main.max_width = 1100;
    main.height = main.min_height = main.max_height = 680;
    main.center = true;
    main.resizable = false;
    main.maximizable = false;
    main.decorations = false;
    ctx.config.windows = { main };

    const std::string media = https_origin(KELVANE_MEDIA_ORIGIN);
    const std::string backend = https_origin(KELVANE_BACKEND_ORIGIN);
    // https_origin also drops any path, so only the scheme, host and port reach the policies.
    if (media.empty() || backend.empty())
        throw std::runtime_error("the media and backend addresses must be https origins");
    ctx.config.security.csp = release_policy(media, backend);
    ctx.config.security.dev_csp = development_policy(media, backend);

    // A built-in value that does not parse is a fault of the build.
    GUri* dev_url = g_uri_parse("http://localhost:1420/", G_URI_FLAGS_NONE, nullptr);
    if (!dev_url)
        throw std::runtime_error("the development address does not parse");
    // The parser's written-back form is stored; the returned text belongs to the caller and is
    // freed right after copying.
    char* dev_text = g_uri_to_string(dev_url);
    ctx.config.build = { dev_text, "../dist" };
    g_free(dev_text);
    g_uri_unref(dev_url);
    ctx.config.bundle_icons = { "icons/32x32.png", "icons/128x128.png", "icons/icon.png" };
    ctx.config.plugins = json::object();
    // Registers "kelvane" as the desktop deep-link scheme in the deep-link module's settings.
    ctx.config.plugins["deep-link"] = { { "desktop", { { "schemes", json::array({ "kelvane" }) } } } };

    auto version = parse_semver(ctx.config.identity.version);
    if (!version)
        throw std::runtime_error(version.error().message);
    ctx.package = { ctx.config.identity.product_name, *version, "", "Community launcher for Project Kelvane",
        "kelvane-launcher-community" };
    // The icon lives in static storage for the whole program, so this pointer stays valid.
    ctx.default_icon = &default_icon_rgba();
    ctx.assets = std::move(assets);
    ctx.permissions = build_permission_data();
    return ctx;
}

namespace {

// Runs the std::function whose address the creator passed. The name fits the 15-character limit
// Linux sets on thread names.
void* context_thread(void* arg)
{
    pthread_setname_np(pthread_self(), "gen-app-context");
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
}

} // namespace

Result<void> run_on_context_thread(std::function<void()> fn)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstacksize(&attr, kContextThreadStack);
    pthread_t thread;
    // A failure to set the stack size skips thread creation, and its code is reported the same way
    // as a creation failure.
    if (rc == 0)
        rc = pthread_create(&thread, &attr, context_thread, &fn);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        return fail("{}", std::strerror(rc));
    // Joining before returning keeps &fn valid for as long as the thread uses it.
    pthread_join(thread, nullptr);
    return {};
}

AppContext build_app_context_on_thread(PageAssets assets)
{
    std::optional<AppContext> result;
    // Capturing by reference works only because run_on_context_thread waits for the thread.
    // Exceptions are caught on that thread and leave result empty, so a failure shows up in the
    // check below.
    auto started = run_on_context_thread([&] {
        try {
            result = build_app_context(std::move(assets));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "the context thread failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "the context thread failed\n");
        }
    });
    if (!started) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", started.error().message.c_str());
        std::fflush(stderr);
        // _Exit ends the process without destructors or atexit handlers, which is why stderr is
        // flushed first.
        std::_Exit(101);
    }
    if (!result) {
        std::fprintf(stderr, "the generated application context failed during its creation\n");
        std::fflush(stderr);
        std::_Exit(101);
    }
    return std::move(*result);
}

} // namespace kelvane::shell
