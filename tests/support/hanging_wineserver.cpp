/*
 * Installs a shell script that ignores SIGTERM, starts a long sleep in the background and appends
 * its own pid and the sleeper's pid to a list file, so that tests face a server that will not end;
 * kill_listed then SIGKILLs every pid that was listed.
 */
#include "kelvane/test/hanging_wineserver.hpp"

#include "kelvane/test/temp.hpp"
#include <csignal>
#include <fstream>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace kelvane::test {

void install_hanging_wineserver(const fs::path& file, const fs::path& pids)
{
    write_text(file, "#!/bin/sh\ntrap '' TERM\n/bin/sleep 600000 &\necho $$ $! >> '" + pids.string() + "'\nwait\n");
    ::chmod(file.c_str(), 0755);
}

std::vector<pid_t> read_pids(const fs::path& file)
{
    std::vector<pid_t> out;
    std::ifstream in(file);
    for (long pid = 0; in >> pid;)
        out.push_back(static_cast<pid_t>(pid));
    return out;
}

void kill_listed(const fs::path& pids)
{
    for (pid_t pid : read_pids(pids))
        if (pid > 0) // 0 and -1 would name our own group and every process
            ::kill(pid, SIGKILL);
}

} // namespace kelvane::test
