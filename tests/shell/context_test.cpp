// The generated context, the permission table, the security policies and the embedded assets:
// everything the shell serves before a window exists.
#include "fixture_assets.hpp"
#include "kelvane/shell/bridge.hpp"
#include "kelvane/shell/context.hpp"
#include "kelvane/shell/permissions.hpp"
#include "kelvane/shell/script_hash.hpp"
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>

namespace fs = std::filesystem;
using namespace kelvane;
using namespace kelvane::shell;

namespace {

// Opens the file in binary mode and copies its whole stream buffer out, so the result can be
// compared byte for byte with a served body; a file that yields nothing gives an empty string.
std::string read_bytes(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The page build folder given by the build; the asset test walks it and expects each regular file
// in it to be served unchanged.
const fs::path kFixtureDist = KELVANE_SHELL_FIXTURE_DIST;

} // namespace

TEST(ShellContext, WindowIdentityAndPackageAreTheLaunchersOwn)
{
    // Built from the fixture assets, so the window, identity and package values below are those
    // that build_app_context fills in for the fixture.
    AppContext ctx = build_app_context(embedded::fixture_assets());
    const WindowConfig& w = ctx.main_window();
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Kelvane Launcher");
    // Width, height and both bounds are compared as one tuple so a mismatch shows all six; minimum
    // and maximum equal to the size, together with resizable false, pin the window at 1100 by 680.
    EXPECT_EQ(std::make_tuple(w.width, w.height, w.min_width, w.min_height, w.max_width, w.max_height),
        std::make_tuple(1100.0, 680.0, 1100.0, 680.0, 1100.0, 680.0));
    EXPECT_TRUE(w.center);
    EXPECT_FALSE(w.resizable);
    EXPECT_FALSE(w.maximizable);
    EXPECT_FALSE(w.decorations);
    EXPECT_TRUE(w.visible && w.focus && w.minimizable && w.closable);
    ASSERT_EQ(ctx.config.windows.size(), 1u);

    EXPECT_EQ(ctx.config.identity.product_name, "Kelvane Launcher");
    EXPECT_EQ(ctx.config.identity.version, "0.1.0");
    EXPECT_EQ(ctx.config.identity.identifier, "cc.kelvane.launcher.community");
    EXPECT_EQ(ctx.package.name, "Kelvane Launcher");
    // The package version is the identity's "0.1.0" split into parts, with no pre-release or build
    // tag.
    EXPECT_EQ(std::make_tuple(ctx.package.version.major, ctx.package.version.minor, ctx.package.version.patch),
        std::make_tuple(0u, 1u, 0u));
    EXPECT_TRUE(ctx.package.version.pre.empty() && ctx.package.version.build.empty());
    EXPECT_EQ(ctx.package.authors, "");
    EXPECT_EQ(ctx.package.description, "Community launcher for Project Kelvane");
    EXPECT_EQ(ctx.package.package_name, "kelvane-launcher-community");
    EXPECT_EQ(ctx.config.build.dev_url, "http://localhost:1420/");
    EXPECT_EQ(ctx.config.build.frontend_dist, "../dist");
    EXPECT_EQ(ctx.config.bundle_icons, (std::vector<std::string> { "icons/32x32.png", "icons/128x128.png", "icons/icon.png" }));
    // The deep-link module's settings are the only module settings, and "kelvane" its one scheme.
    EXPECT_EQ(ctx.config.plugins, json::parse(R"({"deep-link":{"desktop":{"schemes":["kelvane"]}}})"));
    EXPECT_FALSE(ctx.config.security.freeze_prototype);
}

TEST(ShellContext, DefaultIconIsAnOpaqueGreenRingOpenToTheRight)
{
    AppContext ctx = build_app_context(embedded::fixture_assets());
    ASSERT_NE(ctx.default_icon, nullptr);
    const IconPixels& px = *ctx.default_icon;
    // 4096 bytes is 32 by 32 pixels at four bytes each, in red, green, blue, alpha order.
    ASSERT_EQ(px.size(), 4096u);
    auto at = [&](int x, int y) {
        // Pixel (x, y) starts at byte (y * 32 + x) * 4; for example, (16, 5) starts at (5 * 32 +
        // 16) * 4 = 704.
        const std::uint8_t* p = &px[(y * 32 + x) * 4];
        return std::array<int, 4> { p[0], p[1], p[2], p[3] };
    };
    // Byte 3 of every pixel is its alpha, and each must be fully opaque; ASSERT stops at the first
    // failing pixel instead of reporting up to 1024 of them.
    for (int i = 0; i < 32 * 32; ++i)
        ASSERT_EQ(px[i * 4 + 3], 0xff) << "pixel " << i << " is not opaque";
    const std::array<int, 4> surface { 0x0d, 0x0f, 0x12, 0xff }, ring { 0x36, 0xdb, 0x85, 0xff };
    EXPECT_EQ(at(0, 0), surface);
    EXPECT_EQ(at(16, 16), surface); // the hole
    EXPECT_EQ(at(5, 16), ring); // left side of the ring
    EXPECT_EQ(at(16, 5), ring); // top
    EXPECT_EQ(at(16, 26), ring); // bottom
    // x = 26 mirrors the left-side probe at x = 5 around the centre (5 + 26 = 31), so finding the
    // surface colour there and not the ring shows the ring is open on that side.
    EXPECT_EQ(at(26, 16), surface); // the opening on the right
}

TEST(ShellContext, ContextThreadHasAnEightMebibyteStack)
{
    std::size_t stack = 0;
    // Sixteen bytes hold the longest thread name the platform allows plus its terminator;
    // "gen-app-context" is exactly 15 characters.
    char name[16] = {};
    // A failing ASSERT inside the lambda only returns from the lambda, so run_on_context_thread's
    // own result is asserted separately.
    ASSERT_TRUE(run_on_context_thread([&] {
        pthread_attr_t attr;
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        pthread_getname_np(pthread_self(), name, sizeof name);
    }));
    // 8 * 1024 * 1024 = 8388608 bytes; the check is "at least" because the reported stack size may
    // be larger than requested.
    EXPECT_GE(stack, std::size_t(8) * 1024 * 1024);
    EXPECT_STREQ(name, "gen-app-context");
}

TEST(ShellContext, SemanticVersionsParseOnlyInTheirStrictForm)
{
    // Each row gives the text, whether it must parse, and the expected parts when it does.
    struct Case {
        const char* text;
        bool ok;
        std::uint64_t major, minor, patch;
        const char* pre;
        const char* build;
    };
    // Accepted forms have exactly three numeric parts, with optional "-pre" and "+build" tags; two
    // or four parts, a leading zero, letters and empty text are all rejected.
    const Case cases[] = {
        { "0.1.0", true, 0, 1, 0, "", "" },
        { "12.34.56", true, 12, 34, 56, "", "" },
        { "1.2.3-beta.1+sha.5", true, 1, 2, 3, "beta.1", "sha.5" },
        { "1.2", false, 0, 0, 0, "", "" },
        { "1.2.3.4", false, 0, 0, 0, "", "" },
        { "01.2.3", false, 0, 0, 0, "", "" },
        { "a.b.c", false, 0, 0, 0, "", "" },
        { "", false, 0, 0, 0, "", "" },
    };
    for (const auto& c : cases) {
        auto v = parse_semver(c.text);
        ASSERT_EQ(v.has_value(), c.ok) << c.text;
        // Rejected rows carry zeros and empty tags that are never compared.
        if (!c.ok)
            continue;
        EXPECT_EQ(std::make_tuple(v->major, v->minor, v->patch), std::make_tuple(c.major, c.minor, c.patch)) << c.text;
        EXPECT_EQ(v->pre, c.pre);
        EXPECT_EQ(v->build, c.build);
    }
}

TEST(Policy, ReleaseAndDevelopmentPoliciesAreExactDirectiveLists)
{
    // The whole header is compared as one string, so an added, dropped or reordered directive
    // fails; the media origin appears in media-src and connect-src, and the api origin only in
    // connect-src.
    EXPECT_EQ(release_policy("https://media.example", "https://api.example"),
        "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
        "img-src 'self' asset: http://asset.localhost data:; media-src 'self' https://media.example; "
        "connect-src 'self' ipc: http://ipc.localhost https://api.example https://media.example");
    // The development policy adds the local dev server at port 1420 to script-src, img-src and
    // connect-src (over ws and http), and allows inline and eval scripts.
    EXPECT_EQ(development_policy("https://media.example", "https://api.example"),
        "default-src 'self'; script-src 'self' 'unsafe-inline' 'unsafe-eval' http://localhost:1420; "
        "style-src 'self' 'unsafe-inline'; img-src 'self' asset: http://asset.localhost data: http://localhost:1420; "
        "media-src 'self' https://media.example; connect-src 'self' ipc: http://ipc.localhost ws://localhost:1420 "
        "http://localhost:1420 https://api.example https://media.example");
    // The context uses the build's https origins, never a path or plain http.
    AppContext ctx = build_app_context(embedded::fixture_assets());
    // The context's policy holds no plain http api address.
    EXPECT_EQ(ctx.config.security.csp.find("http://api"), std::string::npos);
    // The first entry after the fixed connect-src sources is an https origin.
    EXPECT_NE(ctx.config.security.csp.find("connect-src 'self' ipc: http://ipc.localhost https://"), std::string::npos);
}

TEST(Policy, OriginsAreTakenOnlyFromHttpsAddresses)
{
    // An origin keeps scheme, host and port and drops any path or query; plain http, a missing
    // host, a user part or a missing scheme all give an empty string.
    const std::pair<const char*, const char*> cases[] = {
        { "https://media.example", "https://media.example" },
        { "https://media.example/videos/", "https://media.example" },
        { "https://127.0.0.1:8443/api", "https://127.0.0.1:8443" },
        { "https://media.example?x=1", "https://media.example" },
        { "http://media.example", "" },
        { "https://", "" },
        { "https://user@media.example", "" },
        { "media.example", "" },
    };
    for (const auto& [address, origin] : cases)
        EXPECT_EQ(https_origin(address), origin) << address;
}

TEST(Policy, HtmlAnswersCarryThePolicyWithTheInjectedScriptsHash)
{
    const PageAssets assets = embedded::fixture_assets();
    const std::string hash = script_hash_source(bridge_script());
    // The expected length is fixed, so a change to the hash's format or quoting fails here first.
    EXPECT_EQ(hash.size(), 53u);
    // The build computed the same hash from the same script.
    EXPECT_EQ(assets.global_script_hashes, std::vector<std::string> { hash });
    const std::string policy = release_policy("https://media.example", "https://api.example");
    // The page is reached both by its own path and by the root, and both answers must carry the
    // policy header.
    for (const char* path : { "/index.html", "/" }) {
        AssetResponse r = serve_asset(assets, policy, path);
        ASSERT_EQ(r.status, 200) << path;
        ASSERT_EQ(r.headers.size(), 1u);
        EXPECT_EQ(r.headers[0].first, "Content-Security-Policy");
        // The served policy is the release policy with the injected script's hash added to
        // script-src right after 'self'.
        EXPECT_EQ(r.headers[0].second,
            "default-src 'self'; script-src 'self' " + hash + "; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' asset: http://asset.localhost data:; media-src 'self' https://media.example; "
            "connect-src 'self' ipc: http://ipc.localhost https://api.example https://media.example");
    }
    // Answers that are not HTML carry no policy header at all.
    EXPECT_TRUE(serve_asset(assets, policy, "/assets/fixture.js").headers.empty());
    // The page has no inline scripts of its own: its per-page list is empty.
    ASSERT_EQ(assets.page_script_hashes.size(), 1u);
    EXPECT_EQ(assets.page_script_hashes[0].first, "/index.html");
    EXPECT_TRUE(assets.page_script_hashes[0].second.empty());
    // With no script-src in the input, one is appended holding only the hash, without 'self'.
    EXPECT_EQ(policy_with_script_hashes("default-src 'self'", { hash }), "default-src 'self'; script-src " + hash);
}

TEST(Assets, EveryFileOfThePageBuildIsServedByteForByteWithItsType)
{
    const PageAssets assets = embedded::fixture_assets();
    // types.at throws for an extension not listed, so a new kind of file in the page build fails
    // this test until its type is added here.
    const std::map<std::string, std::string> types = { { ".html", "text/html" }, { ".js", "text/javascript" },
        { ".css", "text/css" }, { ".txt", "text/plain" }, { ".bin", "application/octet-stream" } };
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(kFixtureDist)) {
        if (!entry.is_regular_file())
            continue;
        ++files;
        // The key is the path relative to the build folder with forward slashes behind a leading
        // "/", e.g. dist/assets/fixture.js becomes "/assets/fixture.js".
        const std::string key = "/" + fs::relative(entry.path(), kFixtureDist).generic_string();
        AssetResponse r = serve_asset(assets, "default-src 'self'", key);
        ASSERT_EQ(r.status, 200) << key;
        EXPECT_EQ(std::string(r.body.begin(), r.body.end()), read_bytes(entry.path())) << key;
        EXPECT_EQ(r.mime, types.at(entry.path().extension().string())) << key;
        const EmbeddedAsset* a = assets.find(key);
        ASSERT_NE(a, nullptr);
        // Stored compressed: never more than the brotli framing above the plain size.
        EXPECT_LE(a->size, a->plain_size + 16) << key;
    }
    // Equal counts mean the embedded set holds no file beyond those found in the folder.
    EXPECT_EQ(assets.files.size(), files);
}

TEST(Assets, PathsOutsideTheSetAreNotFound)
{
    const PageAssets assets = embedded::fixture_assets();
    // Paths are matched exactly with no normalising: trailing slashes, dot segments, a different
    // case, a missing or doubled leading slash, a query and percent escapes all miss.
    for (const char* path : { "/nope.html", "/assets/", "/assets", "/index.html/", "/../index.html", "/INDEX.HTML",
             "index.html", "//index.html", "/assets/nested/../fixture.js", "/assets/fixture.js?x", "/%69ndex.html" }) {
        AssetResponse r = serve_asset(assets, "default-src 'self'", path);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_TRUE(r.body.empty()) << path;
        EXPECT_TRUE(r.headers.empty()) << path;
    }
}

TEST(Assets, CorruptOrMislabelledStreamsAreNotServed)
{
    const std::uint8_t garbage[] = { 0xff, 0x00, 0x13, 0x37, 0x42 };
    const PageAssets real = embedded::fixture_assets();
    const EmbeddedAsset* js = real.find("/assets/fixture.js");
    ASSERT_NE(js, nullptr);
    // Each entry pairs a path and type with a stream and the plain size it claims: a stream that
    // is not valid data, a good stream with a size one off either way, and a stream cut to half
    // its length.
    const EmbeddedAsset files[] = {
        { "/bad.js", "text/javascript", garbage, sizeof garbage, 100 },
        // A good stream that decodes to another size than recorded.
        { "/short.js", "text/javascript", js->data, js->size, js->plain_size + 1 },
        { "/long.js", "text/javascript", js->data, js->size, js->plain_size - 1 },
        // Cut short.
        { "/cut.js", "text/javascript", js->data, js->size / 2, js->plain_size },
    };
    // A set holding only these broken files, with both hash lists empty.
    PageAssets broken { files, {}, {} };
    // Each fails to decode to its recorded size, so each answer is a server error rather than a
    // body.
    for (const auto& f : files)
        EXPECT_EQ(serve_asset(broken, "", f.path).status, 500) << f.path;
}

TEST(Permission, CapabilityResolvesToTheHundredAndTwoCommandsOfTheMainWindow)
{
    const std::map<std::string, std::vector<std::string>> expected = {
        { "app", { "bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows", "toolkit_version", "version" } },
        { "clipboard-manager", { "write_text" } },
        { "dialog", { "open" } },
        { "event", { "emit", "emit_to", "listen", "unlisten" } },
        { "image", { "from_bytes", "from_path", "new", "rgba", "size" } },
        { "menu", { "append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text", "text" } },
        { "path", { "basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory" } },
        { "resources", { "close" } },
        { "store", { "get", "load", "save", "set" } },
        { "tray", { "get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible" } },
        { "webview", { "get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size" } },
        { "window", { "activity_name", "available_monitors", "close", "current_monitor", "cursor_position", "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible", "minimize", "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "start_dragging", "theme", "title", "toggle_maximize" } },
    };
    std::vector<std::string> keys;
    // The expected table is turned into the same key form that build_permission_data produces, via
    // permission_key.
    for (const auto& [module, commands] : expected)
        for (const auto& c : commands)
            keys.push_back(permission_key(module, c));
    // Sorted because the comparison below needs data.allowed to iterate its keys in this same
    // sorted order.
    std::sort(keys.begin(), keys.end());
    // 8 + 1 + 1 + 4 + 5 + 22 + 8 + 1 + 4 + 12 + 4 + 32 = 102 commands across the twelve modules.
    ASSERT_EQ(keys.size(), 102u);

    const PermissionData data = build_permission_data();
    std::vector<std::string> resolved;
    for (const auto& [key, grants] : data.allowed) {
        resolved.push_back(key);
        // Every granted key carries exactly one grant, limited to local pages and to the window
        // labelled "main".
        ASSERT_EQ(grants.size(), 1u) << key;
        EXPECT_TRUE(grants[0].local_only) << key;
        EXPECT_EQ(grants[0].windows, std::vector<std::string> { "main" }) << key;
    }
    EXPECT_EQ(resolved, keys);
    // The built table grants only; no denial is built in.
    EXPECT_TRUE(data.denied.empty());
    std::vector<std::string> names;
    for (const auto& c : data.catalogs)
        names.push_back(c.name);
    // The catalog list also names modules that grant nothing here, such as deep-link, log and
    // window-state.
    EXPECT_EQ(names, (std::vector<std::string> { "clipboard-manager", "core", "core:app", "core:event", "core:image", "core:menu", "core:path", "core:resources", "core:tray", "core:webview", "core:window", "deep-link", "dialog", "log", "store", "window-state" }));
}

TEST(Permission, OnlyGrantedCommandsFromTheMainWindowsOwnPagePass)
{
    const PermissionData data = build_permission_data();
    struct Case {
        const char* key;
        const char* label;
        bool local;
        bool allowed;
    };
    const Case cases[] = {
        { "plugin:window|minimize", "main", true, true },
        { "plugin:window|close", "main", true, true },
        { "plugin:window|start_dragging", "main", true, true },
        { "plugin:window|internal_toggle_maximize", "main", true, true },
        { "plugin:clipboard-manager|write_text", "main", true, true },
        { "plugin:dialog|open", "main", true, true },
        { "plugin:store|load", "main", true, true },
        { "plugin:event|listen", "main", true, true },
        // Another window, or a page that is not the launcher's own.
        { "plugin:window|minimize", "other", true, false },
        { "plugin:window|minimize", "mainwindow", true, false },
        { "plugin:window|minimize", "main", false, false },
        // Outside the table.
        { "plugin:window|set_size", "main", true, false },
        { "plugin:window|maximize", "main", true, false },
        { "plugin:window|set_title", "main", true, false },
        { "plugin:store|delete", "main", true, false },
        { "plugin:store|clear", "main", true, false },
        { "plugin:clipboard-manager|read_text", "main", true, false },
        { "plugin:dialog|save", "main", true, false },
        { "plugin:dialog|message", "main", true, false },
        { "plugin:deep-link|get_current", "main", true, false },
        { "plugin:deep-link|register", "main", true, false },
        { "plugin:log|log", "main", true, false },
        { "plugin:window-state|save_window_state", "main", true, false },
        // Keys are matched exactly.
        { "plugin:Window|minimize", "main", true, false },
        { "plugin:window|minimize ", "main", true, false },
        { "plugin:window|", "main", true, false },
        { "plugin:core:window|minimize", "main", true, false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(command_permitted(data, c.key, c.label, c.local), c.allowed) << c.key << " from " << c.label;

    // A copy of the table with a denial for every window ("*") on a key the grants allow.
    PermissionData denied = data;
    denied.denied["plugin:window|minimize"] = { CommandGrant { true, { "*" } } };
    EXPECT_FALSE(command_permitted(denied, "plugin:window|minimize", "main", true)) << "a denial wins over a grant";
}

TEST(Bridge, OnlyTheLaunchersOwnAddressesCountAsItsPage)
{
    // Only the custom scheme with host exactly localhost, no port and no user part counts; a query
    // and fragment after the path are allowed.
    const std::pair<const char*, bool> cases[] = {
        { "kelvane-app://localhost/index.html", true },
        { "kelvane-app://localhost/", true },
        { "kelvane-app://localhost/index.html?x=1#y", true },
        { "kelvane-app://localhost.evil.example/index.html", false },
        { "kelvane-app://evil/index.html", false },
        { "kelvane-app://localhost:8080/index.html", false },
        { "kelvane-app://user@localhost/index.html", false },
        { "https://localhost/index.html", false },
        { "http://localhost:1420/", false },
        { "about:blank", false },
        { "data:text/html,hi", false },
        { "", false },
    };
    for (const auto& [uri, own] : cases)
        EXPECT_EQ(is_own_page_uri(uri), own) << uri;
}

// WebKit keeps percent escapes in the host of a custom scheme's address, so such an address is
// another origin: it must not pass as the launcher's page through a decoded host.
TEST(Bridge, EscapedHostIsNotTheLaunchersPage)
{
    const std::pair<const char*, bool> cases[] = {
        { "kelvane-app://local%68ost/index.html", false },
        { "kelvane-app://%6Cocalhost/", false },
        { "kelvane-app://localhost%2Eevil/", false },
        { "kelvane-app://localhost/a%20b.html", true },
    };
    for (const auto& [uri, own] : cases)
        EXPECT_EQ(is_own_page_uri(uri), own) << uri;
}

TEST(Bridge, MessagesAreReadStrictly)
{
    // The payload is either parsed JSON or a byte vector; a message with args gives the JSON
    // branch.
    auto ok = parse_bridge_message(R"({"cmd":"switch_song","args":{"mode":"next"}})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->cmd, "switch_song");
    EXPECT_EQ(std::get<json>(ok->payload), json({ { "mode", "next" } }));

    // Missing args become an empty object, while an explicit null below stays null, so the two
    // cases can be told apart.
    auto no_args = parse_bridge_message(R"({"cmd":"app_version"})");
    ASSERT_TRUE(no_args);
    EXPECT_EQ(std::get<json>(no_args->payload), json::object());

    auto null_args = parse_bridge_message(R"({"cmd":"app_version","args":null})");
    ASSERT_TRUE(null_args);
    EXPECT_TRUE(std::get<json>(null_args->payload).is_null());

    // When a bytes array is present the payload is the byte vector, even though args is given too.
    auto bytes = parse_bridge_message(R"({"cmd":"x","args":{"a":1},"bytes":[0,1,255]})");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::get<std::vector<std::uint8_t>>(bytes->payload), (std::vector<std::uint8_t> { 0, 1, 255 }));

    // Rejected: text that is not an object, a missing or non-string cmd, byte values outside 0 to
    // 255 or not whole numbers, bytes that are not an array, and JSON cut short.
    for (const char* bad : { "", "null", "[]", "\"login\"", R"({"args":{}})", R"({"cmd":5})", R"({"cmd":"x","bytes":[256]})",
             R"({"cmd":"x","bytes":[-1]})", R"({"cmd":"x","bytes":[1.5]})", R"({"cmd":"x","bytes":"abc"})", "{\"cmd\":\"x\"" })
        EXPECT_FALSE(parse_bridge_message(bad)) << bad;
}

TEST(Bridge, RepliesAreEnvelopesWithTheValueOrTheErrorAsSent)
{
    // A success puts its value under "value" and a failure puts its message under "error", each
    // next to the ok flag.
    EXPECT_EQ(reply_envelope(true, ojson("0.1.0")), R"({"ok":true,"value":"0.1.0"})");
    EXPECT_EQ(reply_envelope(true, nullptr), R"({"ok":true,"value":null})");
    EXPECT_EQ(reply_envelope(false, ojson("could not reach the Kelvane backend")),
        R"({"ok":false,"error":"could not reach the Kelvane backend"})");
    // Invalid UTF-8 from a body must not throw on the way out.
    EXPECT_NO_THROW(reply_envelope(true, ojson(std::string("\xff\xfe"))));
}

TEST(Bridge, ModuleCommandsAndEventNamesAreSplitAndChecked)
{
    // The module is the text between "plugin:" and "|", the command the text after it; text
    // lacking that form gives no result.
    auto m = split_module_command("plugin:clipboard-manager|write_text");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->module, "clipboard-manager");
    EXPECT_EQ(m->command, "write_text");
    EXPECT_FALSE(split_module_command("login"));
    EXPECT_FALSE(split_module_command("plugin"));
    // Letters, digits, "-", "_", "/" and ":" are accepted; empty names, spaces, dots, quotes and
    // angle brackets are not.
    for (const char* name : { "playButtonStatus", "deep-link://new-url", "store://change", "a_b-c/d:e" })
        EXPECT_TRUE(valid_event_name(name)) << name;
    for (const char* name : { "", "a b", "a.b", "a\"b", "<script>" })
        EXPECT_FALSE(valid_event_name(name)) << name;
}
