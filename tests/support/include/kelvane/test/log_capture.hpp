#pragma once
// Sends the process log to a temporary file, and not to standard output, while it lives.
#include "kelvane/core/log.hpp"
#include "kelvane/test/temp.hpp"
#include <string>

namespace kelvane::test {

// Collects the log lines written while it lives.
class LogCapture {
public:
    LogCapture()
    {
        log::set_stdout(false);
        log::open_log_file(dir_ / "test.log");
    }
    ~LogCapture()
    {
        log::close_log_file();
        log::set_stdout(true);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::string text() const { return read_text(dir_ / "test.log"); }
    bool contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }

private:
    TempDir dir_ { "kelvane-log" };
};

} // namespace kelvane::test
