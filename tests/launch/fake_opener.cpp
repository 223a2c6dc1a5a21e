// Stand-in for the desktop's openers and browsers (xdg-open, gio, kde-open, firefox, xdg-mime,
// powershell.exe ...), copied into a temporary PATH under those names. Each run appends one JSON
// line to the file named by KELVANE_FAKE_RECORD: its name, argv, environment, working folder and
// where its standard streams point. Its part is scripted by files beside its own copy:
// "<name>.stdout" is printed, "<name>.hang" makes it sleep for a minute.
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

int main(int argc, char** argv)
{
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    nlohmann::json record;
    record["name"] = self.filename().string();
    record["argv"] = nlohmann::json::array();
    for (int i = 0; i < argc; ++i)
        record["argv"].push_back(argv[i]);
    record["env"] = nlohmann::json::object();
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        record["env"][entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
    char cwd[4096];
    record["cwd"] = ::getcwd(cwd, sizeof cwd) ? cwd : "";
    record["fds"] = nlohmann::json::array();
    for (int fd = 0; fd < 3; ++fd)
        record["fds"].push_back(fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string());

    if (const char* file = std::getenv("KELVANE_FAKE_RECORD")) {
        std::string line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            (void)!::write(fd, line.data(), line.size());
            ::close(fd);
        }
    }
    fs::path script = self;
    if (std::ifstream out(script.string() + ".stdout", std::ios::binary); out) {
        std::ostringstream ss;
        ss << out.rdbuf();
        std::cout << ss.str() << std::flush;
    }
    if (fs::exists(script.string() + ".hang", ec))
        ::sleep(60);
    return 0;
}
