// Stand-in for the desktop's openers, browsers and Steam (xdg-open, gio, kde-open, firefox,
// xdg-mime, powershell.exe, steam ...), copied into a temporary PATH under those names. Each run
// appends one JSON line to the file named by KELVANE_FAKE_RECORD: its name, pid, argv,
// environment, working folder and where its standard streams point. Its part is scripted by files
// beside its own copy: "<name>.stdout" is printed, "<name>.spawn" names a program it starts (as a
// desktop opener starts Steam) and does not wait for, "<name>.hang" makes it sleep for a minute.
#include "kelvane/test/fake_record.hpp"
#include <filesystem>
#include <fstream>
#include <iostream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

int main(int argc, char** argv)
{
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    nlohmann::json record = kelvane::test::run_record(argc, argv);
    record["name"] = self.filename().string();
    record["pid"] = ::getpid();
    record["fds"] = nlohmann::json::array();
    for (int fd = 0; fd < 3; ++fd)
        record["fds"].push_back(fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string());
    kelvane::test::append_run_record(record);
    fs::path script = self;
    if (std::ifstream out(script.string() + ".stdout", std::ios::binary); out) {
        std::ostringstream ss;
        ss << out.rdbuf();
        std::cout << ss.str() << std::flush;
    }
    if (std::ifstream spawn(script.string() + ".spawn"); spawn) {
        std::string program;
        std::getline(spawn, program);
        char* child_argv[] = { program.data(), nullptr };
        pid_t pid = -1;
        ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, child_argv, environ);
    }
    if (fs::exists(script.string() + ".hang", ec))
        ::sleep(60);
    return 0;
}
