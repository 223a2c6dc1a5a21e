#pragma once
// What the fake programs (stand-ins for tools a test must not run for real) record of each run.
// Header-only: the fakes are small programs that link nothing but the JSON library.
#include <cstdlib>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>

extern char** environ;

namespace kelvane::test {

// The run's argv, environment and working folder: {"argv": [...], "env": {...}, "cwd": "..."}.
inline nlohmann::json run_record(int argc, char** argv)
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
    return record;
}

// Appends `record` as one JSON line to the file named by KELVANE_FAKE_RECORD, when it is set.
inline void append_run_record(const nlohmann::json& record)
{
    const char* file = std::getenv("KELVANE_FAKE_RECORD");
    if (!file)
        return;
    std::string line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!::write(fd, line.data(), line.size());
        ::close(fd);
    }
}

} // namespace kelvane::test
