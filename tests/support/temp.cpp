/*
 * Implements the test helpers: temporary folders made with mkdtemp and removed recursively,
 * environment scopes that put back each variable they touched, and a fake home that sets HOME and
 * the XDG variables through such a scope. It also has whole-file reads and writes, polling up to a
 * deadline, and a gtest environment that runs the shared releases after the last test.
 */
#include "kelvane/test/temp.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;

namespace kelvane::test {
namespace {

    // gtest runs an environment's TearDown once its tests are done, however they ended.
    class SharedReleases : public ::testing::Environment {
    public:
        void TearDown() override
        {
            // Newest first: what was made later may use what was made before it.
            while (!releases.empty()) {
                // The release is moved out and popped before it runs, so it may add a release of
                // its own, which then runs next in this loop.
                auto release = std::move(releases.back());
                releases.pop_back();
                release();
            }
        }
        std::vector<std::function<void()>> releases;
    };

    // Registered before main, as gtest asks of environments.
    SharedReleases* const shared_releases
        = static_cast<SharedReleases*>(::testing::AddGlobalTestEnvironment(new SharedReleases));

} // namespace

void release_after_last_test(std::function<void()> release)
{
    // The release is stored before the exception below, so the thing the failing test made is
    // still released.
    shared_releases->releases.push_back(std::move(release));
    const char* fail = std::getenv("KELVANE_TEST_FAIL_SHARED");
    if (fail && std::string_view(fail) == "1")
        throw std::runtime_error("KELVANE_TEST_FAIL_SHARED=1: this test fails after making a shared fixture");
}

TempDir::TempDir(std::string_view prefix)
{
    const char* base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp rewrites the six X's in place, for
    // example "/tmp/kelvane-home-XXXXXX" becomes the real folder's name, so the buffer must be
    // writable.
    std::string tmpl = (fs::path(base && *base ? base : "/tmp") / (std::string(prefix) + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // Folders made read-only by a test would stop the removal.
    for (fs::recursive_directory_iterator it(path_, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        // Owner permissions are added only to real folders and never through links, so nothing
        // outside the folder is changed. All errors go to ec, so the destructor never throws.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

EnvScope::~EnvScope()
{
    // Each variable gets back the value it had before this scope first touched it, or is unset if
    // it had none.
    for (auto& [name, value] : saved_) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
}

void EnvScope::remember(const std::string& name)
{
    // Only the first call for a name saves it, so setting a variable twice still restores the
    // value from before the scope.
    if (saved_.count(name))
        return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
}

void EnvScope::set(const std::string& name, const std::string& value)
{
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
}

void EnvScope::unset(const std::string& name)
{
    remember(name);
    ::unsetenv(name.c_str());
}

FakeHome::FakeHome()
    : dir_("kelvane-home")
{
    for (auto sub : { ".local/share", ".config", ".cache", ".local/state", "run" })
        fs::create_directories(dir_ / sub);
    ::chmod((dir_ / "run").c_str(), 0700);
    env_.set("HOME", home().string());
    env_.set("XDG_DATA_HOME", data_home().string());
    env_.set("XDG_CONFIG_HOME", config_home().string());
    env_.set("XDG_CACHE_HOME", (dir_ / ".cache").string());
    env_.set("XDG_STATE_HOME", (dir_ / ".local/state").string());
    env_.set("XDG_RUNTIME_DIR", runtime_dir().string());
}

void write_text(const fs::path& file, std::string_view content)
{
    if (file.has_parent_path())
        fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string read_text(const fs::path& file)
{
    // A missing file leaves the stream unopened, and the copy below then yields an empty string.
    std::ifstream in(file, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool wait_for(const std::function<bool()>& done, std::chrono::seconds guard)
{
    const auto deadline = std::chrono::steady_clock::now() + guard;
    // done is checked before any sleep, so a condition that already holds returns at once. After
    // that it is polled every 10 ms, and the deadline is only checked after a failed poll, so even
    // a zero guard polls once.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace kelvane::test
