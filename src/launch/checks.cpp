/*
 * Builds the launcher's preflight report on optional system components and serializes it as JSON
 * for the dispatcher. Each check pairs a constant CheckSpec with a pass flag taken from
 * PreflightInputs, which supplies environment values, probe callbacks and the os-release file
 * list. The distro family is found in ID and ID_LIKE, and it picks the install command added to
 * every item. The "preflight" command builds fresh inputs on each call, and "media_support"
 * reports media support alone.
 */
#include "kelvane/launch/checks.hpp"
#include "env_var.hpp"

#include "kelvane/core/dispatcher.hpp"
#include "kelvane/core/settings.hpp"
#include "kelvane/core/text.hpp"
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace kelvane::launch {
using detail::env_var;

namespace {

    // Constant description of one check. When degraded is true, a failure only reduces features. A
    // failed check with degraded false makes has_blocking return true.
    struct CheckSpec {
        std::string_view id;
        std::string_view title;
        std::string_view impact;
        bool degraded;
        // install_command_for indexes this row with the DistroFamily value cast to size_t, so the
        // cell order must follow the enum order.
        PackageRow packages; // arch, debian, fedora, suse, alpine
    };

    // kBrowser and kCompat are the only specs with degraded false, so they are the only checks
    // that can block.
    constexpr CheckSpec kBrowser { "browser", "A way to open links (xdg-open)",
        "The Discord sign-in button cannot open your browser.", false,
        { "xdg-utils", "xdg-utils", "xdg-utils", "xdg-utils", "xdg-utils" } };
    // The title follows the chosen tool; the packages are always Wine's.
    constexpr CheckSpec kCompat { "compat", "", "The game cannot be launched. Downloading still works.", false,
        { "wine wine-mono", "wine64", "wine", "wine", "wine" } };
    constexpr CheckSpec kKeyring { "keyring", "A system keyring (Secret Service)",
        "Your session is stored in a protected file instead of the keyring.", true,
        { "gnome-keyring", "gnome-keyring", "gnome-keyring", "gnome-keyring", "gnome-keyring" } };
    constexpr CheckSpec kGstAudio { "gst-audio", "GStreamer audio output (gst-plugins-good)",
        "The animated background is disabled. Without this, playing video would crash the launcher window.", true,
        { "gst-plugins-good", "gstreamer1.0-plugins-good", "gstreamer1-plugins-good", "gstreamer-plugins-good",
            "gst-plugins-good" } };
    constexpr CheckSpec kH264 { "h264", "An H.264 decoder (gst-libav)",
        "The animated background falls back to the still image.", true,
        { "gst-libav", "gstreamer1.0-libav", "gstreamer1-libav", "gstreamer-plugins-libav", "gst-libav" } };
    constexpr CheckSpec kAlsa { "alsa", "A sound device", "The launcher music player is unavailable.", true,
        { "alsa-lib", "libasound2", "alsa-lib", "alsa", "alsa-lib" } };

    constexpr std::string_view kWineTitle = "Wine (selected in Settings)";
    constexpr std::string_view kProtonTitle = "Proton (selected in Settings)";
    constexpr std::string_view kCustomTitle = "The custom compatibility tool from Settings";

    struct FamilyRule {
        std::array<std::string_view, 4> words; // empty ones unused
        DistroFamily family;
        // Ends in a space so the package cell can be appended directly, e.g. "sudo apt install "
        // plus kAlsa's Debian cell gives "sudo apt install libasound2".
        std::string_view command; // the package cell follows it
    };
    // Plain substring tests in this order: the first that holds wins, even inside a longer word.
    constexpr FamilyRule kFamilyRules[] = {
        { { "arch", "manjaro", "endeavouros" }, DistroFamily::Arch, "sudo pacman -S --needed " },
        { { "debian", "ubuntu", "mint", "pop" }, DistroFamily::Debian, "sudo apt install " },
        { { "fedora", "rhel", "centos", "nobara" }, DistroFamily::Fedora, "sudo dnf install " },
        { { "suse" }, DistroFamily::Suse, "sudo zypper install " },
        { { "alpine" }, DistroFamily::Alpine, "sudo apk add " },
    };

    // stat() following links: something is there whose metadata can be read.
    bool metadata_readable(const fs::path& p)
    {
        struct stat st { };
        return ::stat(p.c_str(), &st) == 0;
    }

    bool regular_file_at(const fs::path& p)
    {
        struct stat st { };
        // stat follows symlinks, so a link to a regular file passes and a directory fails. A
        // relative path is resolved against the working directory and is not searched in PATH.
        return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }

    std::string_view strip_quotes(std::string_view v)
    {
        // Strips any run of either quote character at each end without matching pairs, so '"x'
        // becomes x.
        auto quote = [](char c) { return c == '"' || c == '\''; };
        while (!v.empty() && quote(v.front()))
            v.remove_prefix(1);
        while (!v.empty() && quote(v.back()))
            v.remove_suffix(1);
        return v;
    }

    std::optional<std::string> os_release_text(const std::vector<fs::path>& files)
    {
        // The first file that reads and holds valid UTF-8 wins. The later file is used only when
        // an earlier one is missing, unreadable or invalid.
        for (const fs::path& f : files)
            if (auto text = read_whole_file(f); text && is_valid_utf8(*text))
                return text;
        return std::nullopt;
    }

    CheckItem make_item(const CheckSpec& spec, bool ok, const std::vector<fs::path>& os_release_files)
    {
        CheckItem item;
        // Each item re-reads and re-parses the os-release files to build its install command.
        item.install = install_command_for(spec.packages, os_release_files);
        item.id = spec.id;
        item.title = spec.title;
        item.impact = spec.impact;
        item.ok = ok;
        item.degraded = spec.degraded;
        return item;
    }

    CheckItem compat_check(App& app, const PreflightInputs& inputs)
    {
        const compat::CompatScan scan = inputs.compat_scan();
        // A missing or unrecognised compat_tool falls through to the Wine title and the scan's
        // wine flag.
        const auto tool = setting_string(app, "compat_tool");
        std::string_view title = kWineTitle;
        bool ok = scan.wine;
        if (tool == "proton") {
            title = kProtonTitle;
            ok = !scan.proton.empty();
        } else if (tool == "custom") {
            title = kCustomTitle;
            const auto command = setting_string(app, "compat_custom_cmd");
            // Fails when the setting is absent or does not name a regular file.
            ok = command && regular_file_at(*command);
        }
        CheckItem item = make_item(kCompat, ok, inputs.os_release_files);
        // kCompat has an empty title, so the title chosen above replaces it. The install command
        // stays Wine's even for Proton or custom.
        item.title = title;
        return item;
    }

    bool browser_available(const PreflightInputs& inputs)
    {
        // Any one source is enough. A BROWSER variable that is set counts even if it is empty.
        return compat::find_executable("xdg-open", inputs.path_var) || compat::find_executable("gio", inputs.path_var)
            || inputs.browser_var.has_value();
    }

} // namespace

const std::vector<fs::path>& os_release_paths()
{
    // The function-local static is built once. /etc/os-release comes first, so it takes
    // precedence.
    static const std::vector<fs::path> files { "/etc/os-release", "/usr/lib/os-release" };
    return files;
}

bool PreflightReport::all_ok() const
{
    // With no checks, all_ok returns true.
    for (const CheckItem& c : checks)
        if (!c.ok)
            return false;
    return true;
}

bool PreflightReport::has_blocking() const
{
    // Failures of degraded checks are ignored here. With no checks, has_blocking returns false.
    for (const CheckItem& c : checks)
        if (!c.ok && !c.degraded)
            return true;
    return false;
}

PreflightInputs PreflightInputs::current()
{
    PreflightInputs in;
    in.path_var = env_var("PATH");
    in.browser_var = env_var("BROWSER");
    return in;
}

std::optional<std::string> read_os_release_value(std::string_view key)
{
    return read_os_release_value(key, os_release_paths());
}

std::optional<std::string> read_os_release_value(std::string_view key, const std::vector<fs::path>& files)
{
    const auto text = os_release_text(files);
    if (!text)
        return std::nullopt;
    std::string_view rest = *text;
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        // A CR is dropped only from lines that end in a newline.
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        std::size_t eq = line.find('=');
        // The key must equal the text before the first '=' exactly, with no trimming. The first
        // matching line wins. Example: ID_LIKE="ubuntu debian" with key ID_LIKE returns ubuntu
        // debian.
        if (eq != std::string_view::npos && line.substr(0, eq) == key)
            return std::string(strip_quotes(line.substr(eq + 1)));
    }
    return std::nullopt;
}

std::optional<DistroFamily> detect_distro_family(const std::vector<fs::path>& os_release_files)
{
    // Example: ID=nobara and ID_LIKE="rhel fedora" give "nobara rhel fedora". No Arch or Debian
    // word occurs in it, so the Fedora rule's "nobara" matches first. With no usable file the
    // string is a single space and nothing matches.
    const std::string ids = ascii_lower(read_os_release_value("ID", os_release_files).value_or("")) + " "
        + ascii_lower(read_os_release_value("ID_LIKE", os_release_files).value_or(""));
    for (const FamilyRule& rule : kFamilyRules)
        for (std::string_view word : rule.words)
            if (!word.empty() && ids.find(word) != std::string::npos)
                return rule.family;
    return std::nullopt;
}

std::optional<std::string> install_command_for(const PackageRow& row)
{
    return install_command_for(row, os_release_paths());
}

std::optional<std::string> install_command_for(const PackageRow& row, const std::vector<fs::path>& os_release_files)
{
    const auto family = detect_distro_family(os_release_files);
    if (!family)
        return std::nullopt;
    // Each family appears in exactly one rule, so this finds its command whenever a family was
    // detected.
    for (const FamilyRule& rule : kFamilyRules)
        if (rule.family == *family)
            return std::string(rule.command) + std::string(row[static_cast<std::size_t>(*family)]);
    return std::nullopt;
}

PreflightReport run_system_checks(App& app, const PreflightInputs& inputs)
{
    // Media support is probed once here and feeds both the audio and H.264 checks.
    const MediaSupport media = inputs.media();
    const auto& files = inputs.os_release_files;
    PreflightReport report;
    // The push order fixes the order of the JSON checks array.
    report.checks.push_back(make_item(kBrowser, browser_available(inputs), files));
    report.checks.push_back(compat_check(app, inputs));
    report.checks.push_back(make_item(kKeyring, inputs.keyring(), files));
    report.checks.push_back(make_item(kGstAudio, media.audio_sink, files));
    report.checks.push_back(make_item(kH264, media.h264, files));
    // Only readable metadata at either path is needed. No sound device is opened.
    report.checks.push_back(
        make_item(kAlsa, metadata_readable(inputs.dev_snd) || metadata_readable(inputs.asound_cards), files));
    // Only an absent value falls back; an empty PRETTY_NAME is shown as it is.
    auto name = read_os_release_value("PRETTY_NAME", files);
    if (!name)
        name = read_os_release_value("NAME", files);
    // "Linux" is used only when neither key is found or no os-release file qualifies.
    report.distro = name.value_or("Linux");
    return report;
}

ojson serialize_check_item(const CheckItem& item)
{
    ojson out = ojson::object();
    out["id"] = item.id;
    out["title"] = item.title;
    out["impact"] = item.impact;
    out["ok"] = item.ok;
    // Any non-degraded check is labelled blocking, even when it passed. ok carries the result.
    out["severity"] = item.degraded ? "degraded" : "blocking";
    // The value is a JSON null when no distro family was detected.
    out["install"] = item.install ? ojson(*item.install) : ojson(nullptr);
    return out;
}

ojson preflight_report_json(const PreflightReport& report)
{
    ojson checks = ojson::array();
    for (const CheckItem& c : report.checks)
        checks.push_back(serialize_check_item(c));
    ojson out = ojson::object();
    out["distro"] = report.distro;
    out["checks"] = std::move(checks);
    // Both flags are derived from the same checks serialized above.
    out["allOk"] = report.all_ok();
    out["hasBlocking"] = report.has_blocking();
    return out;
}

void register_check_commands(Dispatcher& dispatcher)
{
    // Task thread: both block on the file system, preflight also on D-Bus; neither rejects.
    dispatcher.set_body("preflight", [](CommandInput& in) -> CommandResult {
        // PATH and BROWSER are read anew on every call, so environment changes show up in the next
        // preflight.
        return preflight_report_json(run_system_checks(in.app, PreflightInputs::current()));
    });
    dispatcher.set_body(
        "media_support", [](CommandInput&) -> CommandResult { return media_support_json(cached_media_support()); });
}

} // namespace kelvane::launch
