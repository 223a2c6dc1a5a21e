#pragma once
// Helpers for the compat tests: fake Steam trees, the fake tool program, its records and the log,
// and the shared test folders and environment they work in.
#include "kelvane/core/json.hpp"
#include "kelvane/core/log.hpp"
#include "kelvane/test/temp.hpp"
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace kelvane::compat::testing {

namespace fs = std::filesystem;
using kelvane::test::EnvScope;
using kelvane::test::FakeHome;
using kelvane::test::TempDir;

inline void make_dir(const fs::path& p) { fs::create_directories(p); }

inline void make_file(const fs::path& p, std::string_view content = "", unsigned mode = 0644)
{
    kelvane::test::write_text(p, content);
    ::chmod(p.c_str(), mode);
}

// A copy of the fake tool under `file` (a copy, not a link: each build has its own mtime).
inline fs::path install_fake(const fs::path& file)
{
    fs::create_directories(file.parent_path());
    fs::copy_file(KELVANE_FAKE_TOOL, file, fs::copy_options::overwrite_existing);
    ::chmod(file.c_str(), 0755);
    return file;
}

// A Steam library: lib/steamapps(/common).
inline fs::path make_library(const fs::path& lib)
{
    make_dir(lib / "steamapps/common");
    return lib;
}

// A Proton build folder in a library with its `proton` script; optional toolmanifest.vdf.
inline fs::path add_proton(const fs::path& lib, const std::string& folder, const std::string& manifest = "")
{
    fs::path dir = lib / "steamapps/common" / folder;
    fs::path script = install_fake(dir / "proton");
    if (!manifest.empty())
        make_file(dir / "toolmanifest.vdf", manifest);
    return script;
}

inline std::string tool_manifest(const std::string& app_id)
{
    return "\"manifest\"\n{\n  \"version\" \"2\"\n  \"commandline\" \"/proton %verb%\"\n  \"require_tool_appid\" \"" + app_id
        + "\"\n  \"use_sessions\" \"1\"\n}\n";
}

inline std::string app_manifest(const std::string& installdir)
{
    return "\"AppState\"\n{\n\t\"appid\"\t\t\"1628350\"\n\t\"name\"\t\t\"Steam Linux Runtime 3.0 (sniper)\"\n\t\"installdir\"\t\t\"" + installdir
        + "\"\n}\n";
}

// A Steam Linux Runtime folder with an executable entry point and the app manifest naming it.
inline fs::path add_runtime(const fs::path& lib, const std::string& folder, const std::string& app_id,
    const std::string& entry = "_v2-entry-point")
{
    fs::path point = lib / "steamapps/common" / folder / entry;
    install_fake(point);
    make_file(lib / "steamapps" / ("appmanifest_" + app_id + ".acf"), app_manifest(folder));
    return point;
}

// One JSON object per run of the fake tool.
inline std::vector<json> read_records(const fs::path& file)
{
    std::vector<json> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            out.push_back(json::parse(line));
    return out;
}

// Sends the process log to a file of the test.
class LogCapture {
public:
    explicit LogCapture(const fs::path& file) : file_(file)
    {
        kelvane::log::set_stdout(false);
        kelvane::log::open_log_file(file_);
    }
    ~LogCapture() { kelvane::log::close_log_file(); }
    std::string text() const
    {
        std::ifstream in(file_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // "[target][LEVEL] message" somewhere in the log.
    bool has(std::string_view target, std::string_view level, std::string_view message) const
    {
        return text().find(fmt::format("[{}][{}] {}", target, level, message)) != std::string::npos;
    }
    int count(std::string_view needle) const
    {
        std::string t = text();
        int n = 0;
        for (auto at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1))
            ++n;
        return n;
    }

private:
    fs::path file_;
};

} // namespace kelvane::compat::testing
