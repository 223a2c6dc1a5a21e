/*
 * Writes timestamped log records to standard output and, optionally, to one append-only file whose
 * size is kept under kFileLimit. `format_record` builds each line, and `escaped_message` escapes
 * control characters and cuts long messages. `write` formats outside the lock, then under the
 * sink's mutex writes to stdout and the file, replacing the file when a record would take it past
 * the limit. `open_log_file`, `close_log_file` and `set_stdout` change the one shared sink under
 * the same mutex, so they may run while other threads log.
 */
#include "kelvane/core/log.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvane::log {
namespace {

struct Sink {
    std::mutex mutex;
    bool to_stdout = true;
    std::filesystem::path path;
    // -1 means no log file: records then go only to standard output, if that is on.
    int fd = -1;
    // Bytes taken to be in the file: set from fstat at open and grown by each record, so the limit
    // check needs no stat per write.
    std::uintmax_t size = 0;
};

Sink& sink()
{
    static Sink* s = new Sink; // never destroyed: threads may log during exit
    return *s;
}

std::string_view level_text(Level level)
{
    switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    }
    // Reached only for a Level value outside the listed cases.
    return "INFO";
}

int open_append(const std::filesystem::path& p)
{
    // O_APPEND puts every write at the current end of the file, and O_CLOEXEC keeps the descriptor
    // out of spawned children.
    return ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

void write_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        // A failed or empty write drops the rest of the record; logging reports no errors to its
        // callers.
        if (n <= 0)
            return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The message as one line of at most kMessageLimit bytes plus the cut mark. Escapes are never
// split, nor are the bytes of one UTF-8 character.
std::string escaped_message(std::string_view message)
{
    std::string out;
    // The extra 16 bytes leave room for a few escapes before the string has to grow.
    out.reserve(std::min(message.size(), kMessageLimit) + 16);
    std::size_t i = 0;
    while (i < message.size()) {
        const auto c = static_cast<unsigned char>(message[i]);
        std::string unit;
        std::size_t used = 1;
        // Each round turns one input character into one output unit, so the cut below always falls
        // between whole units.
        if (c == '\n')
            unit = "\\n";
        else if (c == '\r')
            unit = "\\r";
        else if (c == '\t')
            unit = "\\t";
        else if (c < 0x20 || c == 0x7f)
            unit = fmt::format("\\x{:02x}", c);
        else if (c == 0xc2 && i + 1 < message.size() && static_cast<unsigned char>(message[i + 1]) >= 0x80
            && static_cast<unsigned char>(message[i + 1]) <= 0x9f) {
            // C1 controls (U+0080..U+009F), which some readers take as line ends.
            unit = fmt::format("\\u{:04x}", static_cast<unsigned char>(message[i + 1]));
            // Both bytes of the C1 character are consumed by the one escape.
            used = 2;
        } else {
            // Whole UTF-8 sequence as written; a stray byte on its own.
            std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
            used = 1;
            while (used < len && i + used < message.size()
                && (static_cast<unsigned char>(message[i + used]) & 0xc0) == 0x80)
                ++used;
            unit.assign(message.substr(i, used));
        }
        // The cut mark gives the original message length in bytes, not the escaped length.
        if (out.size() + unit.size() > kMessageLimit)
            return out + fmt::format(" [... cut, {} bytes in all]", message.size());
        out += unit;
        i += used;
    }
    return out;
}

} // namespace

std::string format_record(Level level, std::string_view target, std::string_view message)
{
    // Time is taken in UTC through the reentrant gmtime_r. tm_year counts from 1900 and tm_mon
    // from 0, hence the corrections.
    std::time_t now = std::time(nullptr);
    std::tm tm {};
    gmtime_r(&now, &tm);
    return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", tm.tm_year + 1900, tm.tm_mon + 1,
        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, target, level_text(level), escaped_message(message));
}

void write(Level level, std::string_view target, std::string_view message)
{
    // Formatting and escaping happen before the lock is taken, so other logging threads wait only
    // for the writes.
    std::string line = format_record(level, target, message);
    line.push_back('\n');
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    if (s.to_stdout)
        write_all(STDOUT_FILENO, line);
    if (s.fd < 0)
        return;
    // Keep one: a non-empty file that this record would take past the limit is replaced.
    if (s.size > 0 && s.size + line.size() > kFileLimit) {
        ::close(s.fd);
        ::unlink(s.path.c_str());
        // The same path is reopened as a new file. If that fails, fd stays -1 and records go only
        // to stdout until open_log_file is called again.
        s.fd = open_append(s.path);
        s.size = 0;
        if (s.fd < 0)
            return;
    }
    write_all(s.fd, line);
    s.size += line.size();
}

bool open_log_file(const std::filesystem::path& file)
{
    std::error_code ec;
    // A folder that cannot be made is not reported here; open then fails and the function answers
    // false.
    std::filesystem::create_directories(file.parent_path(), ec);
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    if (s.fd >= 0)
        ::close(s.fd);
    s.path = file;
    struct stat st {};
    // A file already at or past the limit is dropped at open, so logging starts below the limit.
    if (::stat(file.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) >= kFileLimit)
        ::unlink(file.c_str());
    s.fd = open_append(file);
    if (s.fd < 0)
        return false;
    s.size = ::fstat(s.fd, &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
    return true;
}

void close_log_file()
{
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    if (s.fd >= 0)
        ::close(s.fd);
    // Reset after closing, so a later write skips the file and a later close does not close the
    // number a second time.
    s.fd = -1;
}

void set_stdout(bool enabled)
{
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    s.to_stdout = enabled;
}

} // namespace kelvane::log
