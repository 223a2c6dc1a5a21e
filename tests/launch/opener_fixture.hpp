#pragma once
// A desktop made of fakes: a temporary HOME and XDG folders, and a PATH holding only copies of
// the fake opener under the names a test installs. Each run of a fake is recorded.
#include "kelvane/core/json.hpp"
#include "kelvane/test/temp.hpp"
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace kelvane::test {

class FakeDesktop {
public:
    FakeDesktop()
    {
        auto& env = home_.env();
        std::filesystem::create_directories(bin());
        env.set("PATH", bin().string());
        env.set("KELVANE_FAKE_RECORD", (dir_ / "calls.jsonl").string());
        for (const char* name : { "BROWSER", "WSL_DISTRO_NAME", "WSLENV" })
            env.unset(name);
        env.set("XDG_DATA_DIRS", (dir_ / "share1").string() + ":" + (dir_ / "share2").string());
    }

    std::filesystem::path bin() const { return dir_ / "bin"; }
    const std::filesystem::path& root() const { return dir_.path(); }
    FakeHome& home() { return home_; }
    EnvScope& env() { return home_.env(); }

    std::filesystem::path install(const std::string& name)
    {
        auto file = bin() / name;
        std::filesystem::copy_file(KELVANE_OPENER_FAKE, file, std::filesystem::copy_options::overwrite_existing);
        ::chmod(file.c_str(), 0755);
        return file;
    }
    // On PATH, but no program: it cannot be started.
    void install_broken(const std::string& name) { write_text(bin() / name, "not a program\n"); }
    void script_stdout(const std::string& name, const std::string& text)
    {
        write_text(bin() / (name + ".stdout"), text);
    }
    void script_hang(const std::string& name) { write_text(bin() / (name + ".hang"), ""); }

    std::vector<json> calls() const
    {
        std::vector<json> out;
        std::ifstream in(dir_ / "calls.jsonl");
        for (std::string line; std::getline(in, line);)
            if (!line.empty())
                out.push_back(json::parse(line));
        return out;
    }
    std::vector<json> calls_of(const std::string& name) const
    {
        std::vector<json> out;
        for (auto& c : calls())
            if (c["name"] == name)
                out.push_back(c);
        return out;
    }
    // Openers are not waited for: their record arrives a moment after the call returned.
    std::vector<json> wait_calls_of(const std::string& name, std::size_t count = 1) const
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            auto got = calls_of(name);
            if (got.size() >= count || std::chrono::steady_clock::now() > until)
                return got;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // The arguments after argv[0] of one record.
    static std::vector<std::string> args_of(const json& call)
    {
        std::vector<std::string> out;
        for (std::size_t i = 1; i < call["argv"].size(); ++i)
            out.push_back(call["argv"][i].get<std::string>());
        return out;
    }

private:
    FakeHome home_;
    TempDir dir_ { "kelvane-desktop" };
};

} // namespace kelvane::test
