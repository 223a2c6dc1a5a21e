// Stand-in for wine, wineserver, proton and a runtime's entry point. Installed under those names
// in a temporary folder. It appends one JSON line per run to the file named by
// KELVANE_FAKE_RECORD: argv, environment, working folder, pid and process group. As proton with
// "waitforexitandrun" it builds the prefix files under STEAM_COMPAT_DATA_PATH unless
// KELVANE_FAKE_NO_PREFIX is set. It exits with KELVANE_FAKE_EXIT (default 0).
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv)
{
    nlohmann::json record;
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
    record["pid"] = ::getpid();
    record["pgid"] = ::getpgid(0);

    if (const char* file = std::getenv("KELVANE_FAKE_RECORD")) {
        std::string line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            (void)!::write(fd, line.data(), line.size());
            ::close(fd);
        }
    }

    const std::string name = std::filesystem::path(argv[0]).filename();
    const char* data = std::getenv("STEAM_COMPAT_DATA_PATH");
    if (name == "proton" && argc > 1 && std::strcmp(argv[1], "waitforexitandrun") == 0 && data
        && !std::getenv("KELVANE_FAKE_NO_PREFIX")) {
        std::filesystem::path compat(data);
        std::filesystem::create_directories(compat / "pfx/drive_c/users/steamuser/AppData/Local");
        std::ofstream(compat / "pfx/system.reg") << "WINE REGISTRY Version 2\n";
        std::ofstream(compat / "tracked_files") << "pfx/system.reg\n";
    }
    const char* code = std::getenv("KELVANE_FAKE_EXIT");
    return code ? std::atoi(code) : 0;
}
