/*
 * Finds what can run a Windows program by walking the file system: Wine on PATH, then Steam roots
 * under the home folder and the system root, then the library folders each root's
 * libraryfolders.vdf names, then Proton and SteamLinuxRuntime folders under every library's
 * steamapps/common plus the home compatibilitytools.d folders. Roots, libraries and Proton scripts
 * are each deduplicated by realpath, so a folder reached through a symbolic link counts once.
 * CompatScanCache puts an injectable clock and scanner around the scan, and one process-wide
 * instance serves both cached_compat_scan and the command registered without an explicit cache.
 */
#include "kelvane/compat/scan.hpp"
#include "text.hpp"
#include "kelvane/core/settings.hpp"
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <set>
#include <unistd.h>

namespace kelvane::compat {

namespace fs = std::filesystem;
using namespace detail;

namespace {

    // Entry names in the order the file system gives them; "." and ".." skipped. A read error
    // ends the listing with what was read so far. Nullopt when the folder cannot be opened.
    std::optional<std::vector<std::string>> list_dir(const fs::path& dir)
    {
        // A folder that cannot be opened gives nullopt, while an empty one gives an empty vector;
        // callers skip the first and simply find nothing in the second.
        DIR* d = ::opendir(dir.c_str());
        if (!d)
            return std::nullopt;
        std::vector<std::string> names;
        for (;;) {
            errno = 0;
            dirent* e = ::readdir(d);
            // The end of the folder and a read error both come back as null here, and either one
            // stops the loop with what has been gathered.
            if (!e)
                break;
            std::string_view name = e->d_name;
            if (name == "." || name == "..")
                continue;
            names.emplace_back(name);
        }
        ::closedir(d);
        return names;
    }

    // Library folders named on the `"path"` lines of libraryfolders.vdf. Only the line form Steam
    // writes is understood; quotes are not unescaped.
    std::vector<std::string> vdf_library_paths(std::string_view text)
    {
        std::vector<std::string> out;
        for (std::string_view raw : split_lines(text)) {
            const std::string line = trim_unicode(raw);
            if (!line.starts_with("\"path\""))
                continue;
            // The value must begin with a quote followed by "/", so only absolute paths are taken.
            // For example, the line "path" then "/mnt/games" in quotes gives rest = /mnt/games"
            // and end at that quote, so the result is /mnt/games.
            std::size_t start = line.find("\"/");
            if (start == std::string::npos)
                continue;
            std::string_view rest = std::string_view(line).substr(start + 1);
            std::size_t end = rest.find('"');
            if (end == std::string_view::npos)
                continue;
            out.emplace_back(rest.substr(0, end));
        }
        return out;
    }

    std::optional<fs::path> runtime_entry_point(const fs::path& dir)
    {
        // When both names are executable, "run" wins.
        if (executable_file_at(dir / "run"))
            return dir / "run";
        if (executable_file_at(dir / "_v2-entry-point"))
            return dir / "_v2-entry-point";
        return std::nullopt;
    }

    // The app id of the first manifest in `steamapps` whose "installdir" line names `name`.
    std::optional<std::string> runtime_app_id(const fs::path& steamapps, const std::string& name)
    {
        auto entries = list_dir(steamapps);
        if (!entries)
            return std::nullopt;
        const std::string quoted = "\"" + name + "\"";
        for (const std::string& raw : *entries) {
            // The name is only tested in its repaired form; the file itself is opened by its raw
            // bytes.
            std::string file = replace_invalid_utf8(raw);
            // The length 16 is "appmanifest_" (12) plus ".acf" (4). For example,
            // appmanifest_123.acf has size 19, and substr(12, 3) gives "123".
            if (file.size() < 16 || !file.starts_with("appmanifest_") || !file.ends_with(".acf"))
                continue;
            auto text = read_utf8_file(steamapps / raw);
            if (!text)
                continue;
            for (std::string_view raw_line : split_lines(*text)) {
                // Only the start is trimmed: a blank after the closing quote is no match.
                const std::string line = trim_unicode_start(raw_line);
                if (line.starts_with("\"installdir\"") && line.ends_with(quoted))
                    return file.substr(12, file.size() - 16);
            }
        }
        return std::nullopt;
    }

} // namespace

ScanEnvironment ScanEnvironment::current()
{
    ScanEnvironment env;
    env.home = home_dir();
    return env;
}

std::optional<fs::path> find_executable(std::string_view name)
{
    const char* path = std::getenv("PATH");
    // An unset PATH becomes nullopt, which finds nothing, whereas an empty PATH is one empty piece
    // and so searches the working folder.
    return find_executable(name, path ? std::optional<std::string_view>(path) : std::nullopt);
}

std::optional<fs::path> find_executable(std::string_view name, std::optional<std::string_view> path_var)
{
    if (!path_var)
        return std::nullopt;
    std::string_view rest = *path_var;
    for (;;) {
        std::size_t colon = rest.find(':');
        std::string_view piece = rest.substr(0, colon);
        // Given PATH "/usr/bin::/bin", the pieces are "/usr/bin", "", and "/bin", and the empty
        // piece tries the bare name relative to the working folder.
        fs::path candidate = piece.empty() ? fs::path(name) : fs::path(piece) / name;
        if (executable_file_at(candidate))
            return candidate;
        // The last piece is checked before this return, so a PATH without any colon is still
        // searched once.
        if (colon == std::string_view::npos)
            return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

void dedup_paths(std::vector<fs::path>& paths)
{
    std::set<std::string> seen;
    // The vector is visited front to back, so the first path with a given key is kept and every
    // later one is dropped.
    std::erase_if(paths, [&](const fs::path& p) {
        std::string canonical = p.native();
        // realpath with a null buffer allocates the result with malloc, which is why it is freed
        // here. When realpath fails (for example, the path does not exist), the path is compared
        // by its own spelling.
        if (char* real = ::realpath(p.c_str(), nullptr)) {
            canonical = real;
            std::free(real);
        }
        return !seen.insert(std::move(canonical)).second;
    });
}

CompatScan scan_compat_tools() { return scan_compat_tools(ScanEnvironment::current()); }

CompatScan scan_compat_tools(const ScanEnvironment& env)
{
    CompatScan scan;
    scan.supported = true;
    scan.wine = find_executable("wine").has_value();

    // An empty home counts as none, because joining onto it would give paths relative to the
    // working folder.
    const bool has_home = env.home && !env.home->empty();
    std::vector<fs::path> roots;
    if (has_home) {
        for (const char* rel : { ".steam/steam", ".steam/root", ".local/share/Steam", ".var/app/com.valvesoftware.Steam/data/Steam" })
            roots.push_back(*env.home / rel);
    }
    // The system root goes last, so any home root that survives becomes steam_root ahead of it.
    roots.push_back(env.system_steam_root);
    // Suppose ~/.steam/steam links to ~/.local/share/Steam. Both keep their steamapps check, but
    // dedup keeps only the ~/.steam/steam spelling, since it comes first.
    std::erase_if(roots, [](const fs::path& r) { return !dir_at(r / "steamapps"); });
    dedup_paths(roots);
    if (!roots.empty())
        scan.steam_root = path_text(roots.front());

    std::vector<fs::path> libraries;
    for (const fs::path& root : roots) {
        // Each root is a library in its own right; when the vdf repeats the root, the dedup below
        // removes the copy.
        libraries.push_back(root);
        auto vdf = read_utf8_file(root / "steamapps" / "libraryfolders.vdf");
        if (!vdf)
            continue;
        for (std::string& value : vdf_library_paths(*vdf)) {
            fs::path lib(std::move(value));
            if (dir_at(lib / "steamapps"))
                libraries.push_back(std::move(lib));
        }
    }
    dedup_paths(libraries);

    std::vector<fs::path> proton;
    for (const fs::path& lib : libraries) {
        const fs::path common = lib / "steamapps" / "common";
        auto entries = list_dir(common);
        if (!entries)
            continue;
        for (const std::string& raw : *entries) {
            const fs::path dir = common / raw;
            if (!dir_at(dir))
                continue;
            const std::string name = replace_invalid_utf8(raw);
            // The name test is case-sensitive, so "Proton 9.0" and "GE-proton" match but "PROTON"
            // does not. A folder only counts if it also holds a regular file named proton.
            if ((name.starts_with("Proton") || name.find("proton") != std::string::npos) && regular_file_at(dir / "proton"))
                proton.push_back(dir / "proton");
            if (!name.starts_with("SteamLinuxRuntime"))
                continue;
            auto entry = runtime_entry_point(dir);
            if (!entry)
                continue;
            if (auto app_id = runtime_app_id(lib / "steamapps", name))
                scan.runtimes.insert_or_assign(*app_id, path_text(*entry));
        }
    }

    if (has_home) {
        for (const char* rel : { ".steam/root/compatibilitytools.d", ".local/share/Steam/compatibilitytools.d" }) {
            const fs::path folder = *env.home / rel;
            auto entries = list_dir(folder);
            if (!entries)
                continue;
            for (const std::string& raw : *entries) {
                fs::path script = folder / raw / "proton";
                // Entries under compatibilitytools.d skip the name test; only the proton file
                // inside is required.
                if (regular_file_at(script))
                    proton.push_back(std::move(script));
            }
        }
    }

    dedup_paths(proton);
    for (const fs::path& p : proton)
        scan.proton.push_back(path_text(p));
    // std::string compares as unsigned bytes, so this is byte order.
    std::sort(scan.proton.begin(), scan.proton.end());
    // The texts are deduplicated again because different paths can give the same text once invalid
    // UTF-8 is replaced, and unique needs the sorted order to find such pairs.
    scan.proton.erase(std::unique(scan.proton.begin(), scan.proton.end()), scan.proton.end());
    // After reversing, the order is descending. For example, ".../Proton 9.0/proton" comes before
    // ".../Proton 8.0/proton" because '9' sorts above '8'.
    std::reverse(scan.proton.begin(), scan.proton.end());
    return scan;
}

ojson compat_scan_json(const CompatScan& scan)
{
    ojson out = ojson::object();
    out["supported"] = scan.supported;
    out["wine"] = scan.wine;
    out["proton"] = ojson::array();
    for (const std::string& p : scan.proton)
        out["proton"].push_back(p);
    out["runtimes"] = ojson::object();
    for (const auto& [id, entry] : scan.runtimes)
        out["runtimes"][id] = entry;
    // With no Steam root, steamRoot is present and null rather than left out.
    out["steamRoot"] = scan.steam_root ? ojson(*scan.steam_root) : ojson(nullptr);
    return out;
}

CompatScanCache::CompatScanCache(Clock clock, Scanner scanner)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); }))
    , scanner_(scanner ? std::move(scanner) : Scanner([] { return scan_compat_tools(); }))
{
}

CompatScan CompatScanCache::get()
{
    std::lock_guard lock(mutex_);
    if (stored_) {
        auto now = clock_();
        // A stored time ahead of the clock counts as no time elapsed.
        auto elapsed = now > stored_at_ ? now - stored_at_ : std::chrono::steady_clock::duration::zero();
        // Suppose the scan was stored at 10 s. A call at 12.9 s sees 2.9 s elapsed and reuses it,
        // while a call at 13 s rescans.
        if (elapsed < kCompatScanMaxAge)
            return *stored_;
    }
    // The scanner runs with the lock held, and the clock is read only after it returns, so the 3
    // seconds count from the end of the scan.
    CompatScan fresh = scanner_();
    stored_at_ = clock_();
    stored_ = std::move(fresh);
    return *stored_;
}

namespace {
    CompatScanCache& process_cache()
    {
        // The instance is built once on first use, and a function-local static's initialisation is
        // guarded across threads. It lives until the process exits, which satisfies the outlive
        // requirement of register_compat_commands.
        static CompatScanCache cache;
        return cache;
    }
} // namespace

CompatScan cached_compat_scan() { return process_cache().get(); }

void register_compat_commands(kelvane::Dispatcher& dispatcher) { register_compat_commands(dispatcher, process_cache()); }

} // namespace kelvane::compat
