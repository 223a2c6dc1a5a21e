// Stand-in for wine, wineserver, proton and a runtime's entry point. Installed under those names
// in a temporary folder. It appends one JSON line per run to the file named by
// KELVANE_FAKE_RECORD: argv, environment, working folder, pid and process group. As proton with
// "waitforexitandrun" it builds the prefix files under STEAM_COMPAT_DATA_PATH unless
// KELVANE_FAKE_NO_PREFIX is set. It exits with KELVANE_FAKE_EXIT (default 0).
#include "kelvane/test/fake_record.hpp"
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    nlohmann::json record = kelvane::test::run_record(argc, argv);
    record["pid"] = ::getpid();
    record["pgid"] = ::getpgid(0);
    kelvane::test::append_run_record(record);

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
