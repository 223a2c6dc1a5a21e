#pragma once
// Temporary folders and environment scopes for tests. Every test that runs the program gives it
// its own HOME and XDG folders so a test run never touches the developer's desktop.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::test {

class TempDir {
public:
    explicit TempDir(std::string_view prefix = "kelvane-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

// Sets or unsets variables for its lifetime and restores them after.
class EnvScope {
public:
    EnvScope() = default;
    ~EnvScope();
    EnvScope(const EnvScope&) = delete;
    EnvScope& operator=(const EnvScope&) = delete;
    void set(const std::string& name, const std::string& value);
    void unset(const std::string& name);

private:
    void remember(const std::string& name);
    std::map<std::string, std::optional<std::string>> saved_;
};

// A temporary HOME with XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_STATE_HOME and
// XDG_RUNTIME_DIR (mode 0700) inside it.
class FakeHome {
public:
    FakeHome();
    const std::filesystem::path& home() const { return dir_.path(); }
    std::filesystem::path data_home() const { return dir_ / ".local/share"; }
    std::filesystem::path config_home() const { return dir_ / ".config"; }
    std::filesystem::path runtime_dir() const { return dir_ / "run"; }
    std::filesystem::path app_data() const { return data_home() / "cc.kelvane.launcher.community"; }
    EnvScope& env() { return env_; }

private:
    TempDir dir_;
    EnvScope env_;
};

// For what the tests of one program share (made by the first test that needs it, kept for the
// later ones): `release` runs after the program's last test, whether the tests passed or failed.
// A program killed from outside (ctest's timeout) cannot run it; what it made stays.
// With KELVANE_TEST_FAIL_SHARED=1 in the environment, the test that made the shared thing fails
// right after (an exception): tests/support/temp-left-check shows that the release still runs.
void release_after_last_test(std::function<void()> release);

void write_text(const std::filesystem::path& file, std::string_view content);
std::string read_text(const std::filesystem::path& file);

// Polls `done` until it holds; false when it still does not after `guard`, which only keeps a
// broken run from hanging.
bool wait_for(const std::function<bool()>& done, std::chrono::seconds guard = std::chrono::seconds(90));

} // namespace kelvane::test
