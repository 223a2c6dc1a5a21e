// Stand-in for the desktop's programs (xdg-open, gio, kde-open, firefox, xdg-mime,
// powershell.exe, steam ...) and for a player's custom compatibility tool, copied into a temporary
// folder under those names. Each run appends one JSON line to the file named by
// KELVANE_FAKE_RECORD: its name, pid, argv, environment, working folder and where its standard
// streams point. Its part is scripted by files beside its own copy, played in this order:
//   "<name>.stdout"  printed as it is;
//   "<name>.output"  lines "1:text" or "2:text", each written with a line feed to standard
//                    output (1) or standard error (2), in order;
//   "<name>.spawn"   the path of a program started (not waited for) with no arguments;
//   "<name>.wait"    the path of a file to wait for (a minute at most);
//   "<name>.hang"    makes it sleep for a minute;
//   "<name>.signal"  a signal number it ends itself with;
//   "<name>.exit"    its exit code (else 0).
#include "kelvane/test/fake_record.hpp"
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::optional<std::string> script(const fs::path& self, const char* part)
{
    std::ifstream in(self.string() + part, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_all(int fd, const std::string& text)
{
    for (std::size_t off = 0; off < text.size();) {
        ssize_t put = ::write(fd, text.data() + off, text.size() - off);
        if (put <= 0)
            return;
        off += static_cast<std::size_t>(put);
    }
}

std::string first_line(std::string text) { return text.substr(0, text.find('\n')); }

} // namespace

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

    if (auto out = script(self, ".stdout"))
        std::cout << *out << std::flush;
    if (auto lines = script(self, ".output")) {
        std::istringstream in(*lines);
        for (std::string line; std::getline(in, line);)
            if (line.size() >= 2 && line[1] == ':')
                write_all(line[0] == '2' ? 2 : 1, line.substr(2) + "\n");
    }
    if (auto program = script(self, ".spawn")) {
        std::string path = first_line(*program);
        char* child_argv[] = { path.data(), nullptr };
        pid_t pid = -1;
        ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, child_argv, environ);
    }
    if (auto file = script(self, ".wait")) {
        const fs::path wanted = first_line(*file);
        for (int i = 0; i < 6000 && !fs::exists(wanted, ec); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (fs::exists(self.string() + ".hang", ec))
        ::sleep(60);
    if (auto sig = script(self, ".signal")) {
        const int number = std::atoi(sig->c_str());
        std::signal(number, SIG_DFL);
        std::raise(number);
    }
    if (auto code = script(self, ".exit"))
        return std::atoi(code->c_str());
    return 0;
}
