/*
 * Starts other programs to show a web address, the Steam client or a folder. Each opener builds an
 * ordered candidate list, starts candidates detached with the bundle variables scrubbed, and stops
 * at the first one that starts. open_in_browser first asks xdg-mime for the https handler and
 * reads that handler's desktop entry categories. The answer decides whether the generic openers go
 * before the named browsers, after them or not at all. Under WSL the Steam and folder openers put
 * PowerShell first and pass the target in KELVANE_OPEN_TARGET, forwarded to Windows through
 * WSLENV; running_under_wsl works this out once per process.
 */
#include "kelvane/launch/openers.hpp"

#include "kelvane/compat/env.hpp"
#include "kelvane/core/log.hpp"
#include "kelvane/core/process.hpp"
#include "kelvane/core/settings.hpp"
#include "kelvane/core/text.hpp"
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kelvane::launch {
namespace {

using Clock = std::chrono::steady_clock;

// An unset variable gives nullopt, but a set empty variable gives an empty string; env_non_empty
// treats both as unset.
std::optional<std::string> env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

std::optional<std::string> env_non_empty(const char* name)
{
    auto v = env(name);
    return v && !v->empty() ? v : std::nullopt;
}

// stat follows links and execute permission is not tested, so a non-executable file found here
// only fails later when spawn_process tries it.
bool is_plain_file(const fs::path& p)
{
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Only ASCII whitespace is trimmed. The result is a view into s, so the caller's text must outlive
// it.
std::string_view trim_ws(std::string_view s)
{
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && ws(s.back()))
        s.remove_suffix(1);
    return s;
}

// Starts one opener: bundle variables removed, all streams on /dev/null, not waited for.
Result<void> start_detached(const OpenerCandidate& c, std::vector<std::pair<std::string, std::string>> set_env = {})
{
    ProcessSpec spec;
    spec.program = c.program;
    spec.args = c.args;
    spec.set_env = std::move(set_env);
    compat::scrub_bundle_env(spec);
    auto child = spawn_process(spec);
    if (!child)
        return tl::unexpected(child.error());
    // Success means only that the program started, not that it opened anything. The child is
    // reaped in the background so it does not stay a zombie.
    reap_in_background(child->pid);
    return {};
}

// Runs xdg-mime and answers its standard output, or nullopt when it cannot start or does not end
// within `limit` (it is then killed with its process group).
std::optional<std::string> query_default_handler(const fs::path& xdg_mime, std::chrono::milliseconds limit)
{
    ProcessSpec spec;
    spec.program = xdg_mime.string();
    spec.args = { "query", "default", "x-scheme-handler/https" };
    spec.out = ProcessSpec::Output::Pipe;
    spec.err = ProcessSpec::Output::Pipe;
    // A new process group lets the kill of -pid below reach any children xdg-mime started as well
    // as xdg-mime itself.
    spec.new_process_group = true;
    compat::scrub_bundle_env(spec);
    auto child = spawn_process(spec);
    if (!child)
        return std::nullopt;
    // One deadline covers both reading the output and waiting for the exit, so the whole query is
    // bounded by limit.
    const auto deadline = Clock::now() + limit;
    auto left_ms = [&] {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // Negative remaining time is clamped to 0, and 0 is what the loops treat as "time is up".
        return static_cast<int>(std::max<long long>(left, 0));
    };
    std::string out;
    // Standard error is read too but thrown away, so a chatty child cannot block on a full pipe
    // before it writes its answer.
    int fds[2] = { child->out_fd, child->err_fd };
    bool timed_out = false;
    while (fds[0] >= 0 || fds[1] >= 0) {
        pollfd p[2];
        nfds_t n = 0;
        for (int fd : fds)
            if (fd >= 0)
                p[n++] = pollfd { fd, POLLIN, 0 };
        int ms = left_ms();
        // Checked before polling because poll with a 0 timeout would return at once and the loop
        // would spin instead of ending.
        if (ms == 0) {
            timed_out = true;
            break;
        }
        int rc = ::poll(p, n, ms);
        if (rc < 0 && errno == EINTR)
            continue;
        // A 0 result is the timeout. Any other poll error leaves timed_out false, so the exit is
        // still waited for below.
        if (rc <= 0) {
            timed_out = rc == 0;
            break;
        }
        for (nfds_t i = 0; i < n; ++i) {
            // POLLHUP and POLLERR also lead to a read, which then returns 0 or an error and closes
            // that descriptor.
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            ssize_t got = ::read(p[i].fd, buf, sizeof buf);
            if (got > 0) {
                // Output stops growing once 65536 bytes are held, but later reads still drain the
                // pipe. The last kept read can take the size up to 4095 bytes past the cap.
                if (p[i].fd == fds[0] && out.size() < 65536)
                    out.append(buf, static_cast<std::size_t>(got));
                continue;
            }
            if (got < 0 && errno == EINTR)
                continue;
            // End of file or a read error closes the descriptor and marks it -1, removing it from
            // the next poll set and eventually ending the loop.
            for (int& fd : fds)
                if (fd == p[i].fd) {
                    ::close(fd);
                    fd = -1;
                }
        }
    }
    for (int fd : fds)
        if (fd >= 0)
            ::close(fd);
    // Its end is waited for, within what is left of the limit.
    bool ended = false;
    while (!timed_out) {
        int status = 0;
        pid_t r = ::waitpid(child->pid, &status, WNOHANG);
        // An error other than EINTR, such as ECHILD when the child is already reaped, counts as
        // ended so the loop cannot run forever.
        if (r == child->pid || (r < 0 && errno != EINTR)) {
            ended = true;
            break;
        }
        if (left_ms() == 0)
            break;
        ::usleep(10'000);
    }
    // On a timeout or an exit not seen in time, the whole group is killed and reaped in the
    // background, and the handler counts as undetermined.
    if (!ended) {
        ::kill(-child->pid, SIGKILL);
        reap_in_background(child->pid);
        log::warn(log::kLaunch, "xdg-mime did not answer within {} ms; not using the desktop's https handler", limit.count());
        return std::nullopt;
    }
    // The exit status is not checked; whatever arrived on standard output is the answer.
    return out;
}

} // namespace

std::vector<OpenerCandidate> desktop_opener_candidates() { return { { "xdg-open", {} }, { "gio", { "open" } } }; }

// An empty PATH piece means the current folder, so PATH "/usr/bin::/bin" tries "/usr/bin/x", then
// "x", then "/bin/x". An unset PATH finds nothing for a bare name.
std::optional<fs::path> find_browser_executable(std::string_view name)
{
    if (name.find('/') != std::string_view::npos) {
        fs::path p(name);
        return is_plain_file(p) ? std::optional(p) : std::nullopt;
    }
    auto path = env("PATH");
    if (!path)
        return std::nullopt;
    std::string_view rest = *path;
    for (;;) {
        auto colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        fs::path candidate = dir.empty() ? fs::path(std::string(name)) : fs::path(std::string(dir)) / std::string(name);
        if (is_plain_file(candidate))
            return candidate;
        if (colon == std::string_view::npos)
            return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

// The order is the data home (XDG_DATA_HOME, or ~/.local/share), each XDG_DATA_DIRS piece, the
// per-user and system Flatpak exports, the Snap desktop folder, then /usr/local/share and
// /usr/share. The fixed entries are added even when they are already listed.
std::vector<fs::path> handler_search_dirs()
{
    std::vector<fs::path> dirs;
    auto home = env("HOME");
    // As xdg-mime itself reads it, so we look where the answer came from.
    if (auto data_home = env_non_empty("XDG_DATA_HOME"))
        dirs.emplace_back(*data_home);
    else if (home)
        dirs.push_back(fs::path(*home) / ".local/share");
    // Every colon piece is added in order, empty ones included; an unset XDG_DATA_DIRS adds
    // nothing here.
    if (auto data_dirs = env("XDG_DATA_DIRS")) {
        std::string_view rest = *data_dirs;
        for (;;) {
            auto colon = rest.find(':');
            dirs.emplace_back(std::string(rest.substr(0, colon)));
            if (colon == std::string_view::npos)
                break;
            rest.remove_prefix(colon + 1);
        }
    }
    if (home)
        dirs.push_back(fs::path(*home) / ".local/share/flatpak/exports/share");
    dirs.emplace_back("/var/lib/flatpak/exports/share");
    dirs.emplace_back("/var/lib/snapd/desktop");
    dirs.emplace_back("/usr/local/share");
    dirs.emplace_back("/usr/share");
    return dirs;
}

HandlerKind check_https_handler(std::chrono::milliseconds limit)
{
    auto xdg_mime = find_browser_executable("xdg-mime");
    if (!xdg_mime)
        return HandlerKind::Undetermined;
    auto out = query_default_handler(*xdg_mime, limit);
    if (!out)
        return HandlerKind::Undetermined;
    // Invalid bytes are replaced before trimming, so output like "name.desktop\n" becomes
    // "name.desktop", which is then used as a file name under each applications folder.
    std::string id(trim_ws(replace_invalid_utf8(*out)));
    if (id.empty())
        return HandlerKind::Undetermined;
    std::optional<std::string> entry;
    // The first folder whose applications/<id> reads and is valid UTF-8 wins; a file that is not
    // valid UTF-8 is passed over and the search goes on.
    for (const auto& dir : handler_search_dirs()) {
        auto text = read_whole_file(dir / "applications" / id);
        if (text && is_valid_utf8(*text)) {
            entry = std::move(text);
            break;
        }
    }
    if (!entry) {
        log::warn(log::kLaunch, "could not find {} to check whether it is a browser", id);
        return HandlerKind::Undetermined;
    }
    std::string_view rest = *entry;
    // The first line starting with "Categories=" decides, wherever it appears in the file. A file
    // with no such line leaves the handler undetermined.
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // On a shorter line, substr gives fewer than 11 characters, which never equals the prefix.
        if (line.substr(0, 11) != "Categories=")
            continue;
        // A plain substring test, so "WebBrowser" anywhere in the categories value makes the
        // handler a browser.
        if (line.find("WebBrowser") != std::string_view::npos)
            return HandlerKind::Browser;
        log::warn(log::kLaunch, "the desktop's https handler is not a web browser; ignoring it entirely");
        return HandlerKind::NotBrowser;
    }
    return HandlerKind::Undetermined;
}

// The order is BROWSER, then the generic openers when the handler is a browser, then the eleven
// named browsers, then the generic openers when the handler is undetermined. NotBrowser leaves the
// generic openers out. For example, Undetermined with BROWSER unset gives the eleven names
// followed by xdg-open and gio open.
std::vector<OpenerCandidate> browser_candidates(HandlerKind handler)
{
    std::vector<OpenerCandidate> list;
    if (auto browser = env("BROWSER"); browser && is_valid_utf8(*browser)) {
        std::string_view trimmed = trim_ws(*browser);
        // The trimmed BROWSER value is taken as one program name with no arguments, so spaces or
        // colons inside it stay part of the name.
        if (!trimmed.empty())
            list.push_back({ std::string(trimmed), {} });
    }
    auto generic = desktop_opener_candidates();
    if (handler == HandlerKind::Browser)
        list.insert(list.end(), generic.begin(), generic.end());
    for (const char* name : { "x-www-browser", "sensible-browser", "firefox", "chromium", "google-chrome", "brave-browser",
             "vivaldi", "microsoft-edge", "opera", "librewolf", "zen-browser" })
        list.push_back({ name, {} });
    if (handler == HandlerKind::Undetermined)
        list.insert(list.end(), generic.begin(), generic.end());
    return list;
}

Result<void> open_in_browser(std::string_view url)
{
    // The handler is queried again on every call, so this may block for up to kHandlerQueryLimit
    // before any browser is tried.
    auto candidates = browser_candidates(check_https_handler());
    std::optional<Error> last;
    for (auto& c : candidates) {
        // A candidate not found on PATH is skipped without recording an error. When none is found
        // at all, the result is kNoBrowserText.
        if (!find_browser_executable(c.program))
            continue;
        // The address goes after the candidate's own arguments, e.g. "gio open <url>".
        OpenerCandidate with_url = c;
        with_url.args.emplace_back(url);
        auto started = start_detached(with_url);
        if (started) {
            log::info(log::kLaunch, "opened the sign-in link with {}", c.program);
            return {};
        }
        // Only the most recent start failure is kept and returned if no later candidate starts.
        last = started.error();
    }
    if (last)
        return tl::unexpected(*last);
    return fail(std::string(kNoBrowserText));
}

// With an inherited "X/p" the value is "KELVANE_OPEN_TARGET:X/p"; unset or empty gives just the
// name.
std::string wslenv_with_target(std::optional<std::string> inherited)
{
    std::string value(kWslTargetVar);
    if (inherited && !inherited->empty())
        value += ":" + *inherited;
    return value;
}

namespace {

OpenerCandidate powershell_start_process()
{
    // The target travels in a variable, never inside the command text.
    return { "powershell.exe",
        { "-NoProfile", "-NonInteractive", "-Command", fmt::format("Start-Process -FilePath $env:{}", kWslTargetVar) } };
}

// Tries the commands in order; the first that starts wins.
Result<void> start_first(const std::vector<OpenerCandidate>& list, const std::optional<std::string>& wsl_target)
{
    // Only the PowerShell candidate gets the extra variables, and only when a target is given. An
    // empty list fails with "no opener to try".
    std::optional<Error> last;
    for (const auto& c : list) {
        std::vector<std::pair<std::string, std::string>> set_env;
        if (c.program == "powershell.exe" && wsl_target) {
            set_env.emplace_back(std::string(kWslTargetVar), *wsl_target);
            set_env.emplace_back("WSLENV", wslenv_with_target(env("WSLENV")));
        }
        auto started = start_detached(c, std::move(set_env));
        if (started)
            return {};
        last = started.error();
    }
    return tl::unexpected(last.value_or(Error { "no opener to try" }));
}

} // namespace

// Under WSL, PowerShell is tried before the Linux openers; kde-open gets "--" before the address
// so it is never read as an option.
Result<void> open_steam_client()
{
    std::string url(kSteamMainUrl);
    std::vector<OpenerCandidate> list;
    if (running_under_wsl())
        list.push_back(powershell_start_process());
    list.push_back({ "xdg-open", { url } });
    list.push_back({ "gio", { "open", url } });
    list.push_back({ "gnome-open", { url } });
    list.push_back({ "kde-open", { "--", url } });
    // The address is passed as the PowerShell target even off WSL, where no candidate uses it.
    return start_first(list, url);
}

std::vector<OpenerCandidate> folder_candidates(const std::string& target, bool wsl)
{
    // A target starting with "-" gets "./" so it is not read as an option, e.g. "-x" becomes
    // "./-x". kde-open keeps the raw target because "--" already ends its options.
    std::string safe = !target.empty() && target.front() == '-' ? "./" + target : target;
    std::vector<OpenerCandidate> list;
    if (wsl)
        list.push_back(powershell_start_process());
    list.push_back({ "xdg-open", { safe } });
    list.push_back({ "gio", { "open", safe } });
    list.push_back({ "gnome-open", { safe } });
    list.push_back({ "kde-open", { "--", target } });
    return list;
}

Result<void> open_folder(const fs::path& folder)
{
    std::error_code ec;
    // Creation errors are ignored here; a missing folder shows up only as the opener's own
    // failure.
    fs::create_directories(folder, ec);
    std::string target = folder.string();
    bool wsl = running_under_wsl();
    std::optional<std::string> windows_form;
    if (wsl) {
        // A relative folder would glue onto the distribution name; Windows needs the full path.
        fs::path absolute = fs::absolute(folder, ec);
        windows_form = windows_path_for_wsl(ec ? target : absolute.string(), env_non_empty("WSL_DISTRO_NAME"));
    }
    // Off WSL no Windows form is made, and no candidate needs one.
    return start_first(folder_candidates(target, wsl), windows_form);
}

// The drive form needs valid UTF-8, "/mnt/" and a letter, followed by either the end or "/". Thus
// "/mnt/d" gives "D:\" and "/mnt/d/x/y" gives "D:\x\y", while "/mnt/dd" falls through to the
// distribution form.
std::string windows_path_for_wsl(std::string_view path, std::optional<std::string> distro)
{
    auto backslashed = [](std::string_view s) {
        std::string out(s);
        for (char& c : out)
            if (c == '/')
                c = '\\';
        return out;
    };
    auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (is_valid_utf8(path) && path.size() >= 6 && path.substr(0, 5) == "/mnt/" && is_letter(path[5])) {
        std::string drive(1, static_cast<char>(std::toupper(static_cast<unsigned char>(path[5]))));
        if (path.size() == 6)
            return drive + ":\\";
        if (path[6] == '/')
            return drive + ":\\" + backslashed(path.substr(7));
    }
    if (distro && !distro->empty())
        return "\\\\wsl$\\" + *distro + backslashed(path);
    return std::string(path);
}

bool looks_like_wsl(std::optional<std::string> osrelease, std::optional<std::string> version, bool in_docker)
{
    // Case-insensitive, so "Microsoft" or "MICROSOFT" in either text counts; being inside Docker
    // overrides both.
    auto says = [](const std::optional<std::string>& text) { return text && ascii_lower(*text).find("microsoft") != std::string::npos; };
    return (says(osrelease) || says(version)) && !in_docker;
}

bool running_under_wsl()
{
    // The static is set once under the language's initialisation guard. Docker is recognised by
    // /.dockerenv, or failing that by "docker" anywhere in /proc/self/cgroup.
    static const bool wsl = [] {
        std::error_code ec;
        bool docker = fs::exists("/.dockerenv", ec);
        if (!docker) {
            auto cgroup = read_whole_file("/proc/self/cgroup");
            docker = cgroup && cgroup->find("docker") != std::string::npos;
        }
        return looks_like_wsl(read_whole_file("/proc/sys/kernel/osrelease"), read_whole_file("/proc/version"), docker);
    }();
    return wsl;
}

} // namespace kelvane::launch
