#include "kelvane/test/wine.hpp"

#include "kelvane/core/process.hpp"
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sys/file.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kelvane::test {
namespace {

    constexpr const char* kDllOverrides = "mscoree,mshtml=";

    int run(ProcessSpec spec)
    {
        auto child = spawn_process(spec);
        return child ? wait_child(child->pid) : -1;
    }

    // Holds an exclusive lock on a file for its lifetime: the binary's tests may start together.
    class FileLock {
    public:
        explicit FileLock(const fs::path& file)
            : fd_(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644))
        {
            if (fd_ >= 0)
                ::flock(fd_, LOCK_EX);
        }
        ~FileLock()
        {
            if (fd_ >= 0)
                ::close(fd_);
        }
        FileLock(const FileLock&) = delete;
        FileLock& operator=(const FileLock&) = delete;

    private:
        int fd_;
    };

    fs::path tmp_base()
    {
        const char* tmp = std::getenv("TMPDIR");
        return tmp && *tmp ? fs::path(tmp) : fs::path("/tmp");
    }

    // `tmp`: the TMPDIR the server was started with, where its socket is found.
    void stop_server(const fs::path& prefix, const std::optional<fs::path>& tmp)
    {
        ProcessSpec stop;
        stop.program = "wineserver";
        stop.args = { "-k" };
        stop.set_env = { { "WINEPREFIX", prefix.native() } };
        if (tmp)
            stop.set_env.emplace_back("TMPDIR", tmp->native());
        run(stop);
    }

    // Debian's Wine keeps a prefix's server socket and lock in TMPDIR/<the name in the prefix's
    // "wineserver" file>, made by every server of the prefix and never removed. The server goes
    // first: one still running would own a folder that no longer exists.
    void stop_server_and_remove_its_folder(const fs::path& prefix, const fs::path& tmp)
    {
        stop_server(prefix, tmp);
        std::ifstream in(prefix / "wineserver");
        std::string name;
        std::getline(in, name);
        if (name.starts_with("wine-") && name.find('/') == std::string::npos) {
            std::error_code ec;
            fs::remove_all(tmp / name, ec);
        }
    }

} // namespace

tl::expected<fs::path, std::string> shared_wine_prefix(EnvScope& env)
{
    env.set("WINEDEBUG", "-all");
    env.set("WINEDLLOVERRIDES", kDllOverrides);
    if (!find_program("wine") || !find_program("wineserver"))
        return tl::unexpected(std::string("wine and wineserver must be on PATH (scripts/setup installs them)"));

    std::error_code ec;
    const fs::path binary = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return tl::unexpected("cannot name the test binary: " + ec.message());
    const fs::path prefix = binary.native() + ".wine";
    const fs::path ready = prefix / ".kelvane-ready";
    FileLock lock(binary.native() + ".wine.lock");
    // The Wine programs of this test run with the TMPDIR it has now; the server's folder is there.
    static std::set<fs::path> tmp_bases;
    if (const fs::path tmp = tmp_base(); tmp_bases.insert(tmp).second) {
        release_after_last_test([prefix, tmp] {
            stop_server_and_remove_its_folder(prefix, tmp);
            tmp_bases.erase(tmp);
        });
    }
    if (fs::exists(ready))
        return prefix;

    // A prefix left half made by an interrupted run is made again.
    fs::remove_all(prefix, ec);
    fs::create_directories(prefix, ec);
    // Wine links the prefix's user folders into HOME and may write menu entries there: a home of
    // its own beside the prefix keeps the real one untouched.
    const fs::path home = binary.native() + ".wine-home";
    fs::create_directories(home, ec);
    ProcessSpec boot;
    boot.program = "wine";
    boot.args = { "wineboot", "--init" };
    boot.unset_env = { "DISPLAY", "WAYLAND_DISPLAY" };
    boot.set_env = { { "WINEPREFIX", prefix.native() }, { "WINEDEBUG", "-all" }, { "WINEDLLOVERRIDES", kDllOverrides },
        { "HOME", home.native() }, { "XDG_DATA_HOME", (home / "data").native() },
        { "XDG_CONFIG_HOME", (home / "config").native() }, { "XDG_CACHE_HOME", (home / "cache").native() } };
    if (int rc = run(boot); rc != 0)
        return tl::unexpected("wineboot --init failed with " + std::to_string(rc));
    ProcessSpec wait = boot;
    wait.program = "wineserver";
    wait.args = { "-w" };
    run(wait);
    if (!fs::is_regular_file(prefix / "system.reg"))
        return tl::unexpected("wineboot made no system.reg in " + prefix.native());
    std::ofstream(ready) << "";
    return prefix;
}

void stop_wine_server(const fs::path& prefix) { stop_server(prefix, std::nullopt); }

void link_wine_prefix(const fs::path& prefix, const fs::path& game_dir)
{
    fs::create_directories(game_dir / "compatdata");
    fs::create_directory_symlink(prefix, game_dir / "compatdata/pfx");
}

std::vector<pid_t> processes_of_wine_prefix(const fs::path& prefix)
{
    const std::string wanted = "WINEPREFIX=" + prefix.native();
    std::vector<pid_t> found;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(it->path() / "environ", std::ios::binary);
        const std::string environ((std::istreambuf_iterator<char>(in)), {});
        for (std::size_t at = 0; at < environ.size();) {
            std::size_t end_of = environ.find('\0', at);
            if (end_of == std::string::npos)
                end_of = environ.size();
            if (environ.compare(at, end_of - at, wanted) == 0) {
                found.push_back(static_cast<pid_t>(std::stol(name)));
                break;
            }
            at = end_of + 1;
        }
    }
    return found;
}

} // namespace kelvane::test
