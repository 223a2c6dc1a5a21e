// A stand-in for the game's Windows programs (DepotDownloader.exe, KelvanePatcher.exe) that
// plays a scenario. Built twice: for Wine with kelvane_add_windows_program (cmake/KelvaneWindows.cmake,
// MinGW, static) and natively (kelvane_standin) as the fake depot tool of the custom-tool tests.
//
// The scenario: the file named by KELVANE_SCENARIO when it is set, otherwise the program's own
// path with its extension replaced by ".scenario" (DepotDownloader.exe reads
// DepotDownloader.scenario beside it). Under Wine a Unix path ("/tmp/x") means Z:\tmp\x. One
// directive per line, run in order; blank lines and lines starting with "#" are skipped:
//   out TEXT                 TEXT and a line end on standard output, in one write
//   err TEXT                 the same on standard error
//   out-raw TEXT, err-raw TEXT   without the line end
//   repeat N out|err TEXT    N lines; "{i}" in TEXT counts 1 to N
//   repeat N out-raw|err-raw TEXT   N writes of TEXT without the line end (one long line)
//   sleep MS
//   argv FILE                its arguments, argv[0] first, one per line as received (UTF-8)
//   exit CODE                ends now with CODE; without it the program ends with 0 at the end
// TEXT takes the escapes \n \r \t \\ and \xHH (any byte, so invalid UTF-8 too); any other
// backslash stays as it is (C:\game\file.pak needs no doubling). The line end is
// "\r\n" in the Windows build (as a Windows console program writes it) and "\n" natively.
// Windows build only (what Wine itself must handle):
//   crash                    dies of an access violation that nothing handles
//   detached FILE            starts itself again with FILE as the scenario, as a process detached
//                            from this one's console (DETACHED_PROCESS), and does not wait for it
// Native build only (the cases Wine makes slow or impossible):
//   record FILE              appends one JSON line: argv, env, cwd, pid, pgid and what stdin is
//   child MS FILE [flood]    starts a grandchild that writes its pid to FILE and keeps standard
//                            output and error open for MS ms, printing lines all the while with flood
//   signal N                 raises signal N
//   stamp FILE               writes the wall clock (CLOCK_REALTIME) in nanoseconds to FILE
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include "kelvane/test/fake_record.hpp"
#include <cerrno>
#include <csignal>
#include <ctime>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
constexpr const char* kLineEnd = "\r\n";
#else
constexpr const char* kLineEnd = "\n";
#endif

std::string unescape(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char c = text[++i];
        if (c == 'n')
            out += '\n';
        else if (c == 'r')
            out += '\r';
        else if (c == 't')
            out += '\t';
        else if (c == 'x' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else if (c == '\\')
            out += c;
        else
            out += text.substr(i - 1, 2);
    }
    return out;
}

// The text after the directive's word and one blank.
std::string rest_of(const std::string& line, std::size_t words)
{
    std::size_t at = 0;
    for (std::size_t w = 0; w < words; ++w) {
        at = line.find(' ', at);
        if (at == std::string::npos)
            return {};
        ++at;
    }
    return line.substr(at);
}

#ifdef _WIN32
std::wstring widen(const std::string& s)
{
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

std::string narrow(const std::wstring& w)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

// A Unix path is a path on Wine's Z: drive.
std::wstring host_path(const std::string& path)
{
    std::wstring w = widen(path);
    if (!w.empty() && w[0] == L'/') {
        for (auto& c : w)
            if (c == L'/')
                c = L'\\';
        w = L"Z:" + w;
    }
    return w;
}

void put(int stream, const std::string& bytes)
{
    DWORD written = 0;
    WriteFile(GetStdHandle(stream == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE), bytes.data(),
        static_cast<DWORD>(bytes.size()), &written, nullptr);
}

void sleep_ms(long ms) { Sleep(static_cast<DWORD>(ms)); }

void crash() { *static_cast<volatile int*>(nullptr) = 1; }

void start_detached(const std::string& scenario)
{
    wchar_t self[32768];
    DWORD n = GetModuleFileNameW(nullptr, self, 32768);
    std::wstring command_line = L"\"" + std::wstring(self, n) + L"\"";
    SetEnvironmentVariableW(L"KELVANE_SCENARIO", widen(scenario).c_str());
    STARTUPINFOW startup {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started {};
    if (CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr,
            &startup, &started)) {
        CloseHandle(started.hThread);
        CloseHandle(started.hProcess);
    }
}

std::string scenario_path()
{
    wchar_t buffer[32768];
    DWORD n = GetEnvironmentVariableW(L"KELVANE_SCENARIO", buffer, 32768);
    if (n > 0 && n < 32768)
        return narrow(std::wstring(buffer, n));
    n = GetModuleFileNameW(nullptr, buffer, 32768);
    std::wstring self(buffer, n);
    std::size_t dot = self.find_last_of(L'.');
    std::size_t sep = self.find_last_of(L"\\/");
    if (dot != std::wstring::npos && (sep == std::wstring::npos || dot > sep))
        self.resize(dot);
    return narrow(self + L".scenario");
}

bool read_file(const std::string& path, std::string& out)
{
    FILE* f = _wfopen(host_path(path).c_str(), L"rb");
    if (!f)
        return false;
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
        out.append(buf, n);
    fclose(f);
    return true;
}

void write_file(const std::string& path, const std::string& content)
{
    if (FILE* f = _wfopen(host_path(path).c_str(), L"wb")) {
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
    }
}
#else
void put(int stream, const std::string& bytes)
{
    for (std::size_t off = 0; off < bytes.size();) {
        ssize_t n = ::write(stream, bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        off += static_cast<std::size_t>(n);
    }
}

void sleep_ms(long ms)
{
    timespec t { ms / 1000, (ms % 1000) * 1000000 };
    while (::nanosleep(&t, &t) < 0 && errno == EINTR) { }
}

std::string scenario_path()
{
    if (const char* env = std::getenv("KELVANE_SCENARIO"))
        return env;
    char buffer[4096];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    std::string self(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    std::size_t dot = self.find_last_of('.');
    std::size_t sep = self.find_last_of('/');
    if (dot != std::string::npos && (sep == std::string::npos || dot > sep))
        self.resize(dot);
    return self + ".scenario";
}

bool read_file(const std::string& path, std::string& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::stringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

void write_file(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

void record(const std::string& file, int argc, char** argv)
{
    nlohmann::json r = kelvane::test::run_record(argc, argv);
    r["pid"] = ::getpid();
    r["pgid"] = ::getpgid(0);
    char target[4096];
    ssize_t n = ::readlink("/proc/self/fd/0", target, sizeof target);
    r["stdin"] = std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
    std::ofstream(file, std::ios::app) << r.dump() << "\n";
}

void grandchild(long ms, const std::string& pid_file, bool flood)
{
    if (::fork() != 0)
        return;
    write_file(pid_file, std::to_string(::getpid()));
    timespec start {};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    while (flood) {
        put(1, std::string("left behind") + kLineEnd);
        timespec now {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        if ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 >= ms)
            ::_exit(0);
    }
    sleep_ms(ms);
    ::_exit(0);
}
#endif

int play(const std::vector<std::string>& args, [[maybe_unused]] int argc, [[maybe_unused]] char** argv)
{
    std::string script;
    if (!read_file(scenario_path(), script)) {
        put(2, "no scenario at " + scenario_path() + kLineEnd);
        return 97;
    }
    std::istringstream lines(script);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream words(line);
        std::string op;
        words >> op;
        if (op == "out" || op == "err") {
            put(op == "out" ? 1 : 2, unescape(rest_of(line, 1)) + kLineEnd);
        } else if (op == "out-raw" || op == "err-raw") {
            put(op == "out-raw" ? 1 : 2, unescape(rest_of(line, 1)));
        } else if (op == "repeat") {
            long n = 0;
            std::string stream;
            words >> n >> stream;
            const std::string text = unescape(rest_of(line, 3));
            const std::size_t at = text.find("{i}");
            const bool raw = stream == "out-raw" || stream == "err-raw";
            for (long i = 1; i <= n; ++i) {
                std::string out
                    = at == std::string::npos ? text : text.substr(0, at) + std::to_string(i) + text.substr(at + 3);
                put(stream == "err" || stream == "err-raw" ? 2 : 1, raw ? out : out + kLineEnd);
            }
        } else if (op == "sleep") {
            long ms = 0;
            words >> ms;
            sleep_ms(ms);
        } else if (op == "argv") {
            std::string all;
            for (const auto& a : args)
                all += a + "\n";
            write_file(rest_of(line, 1), all);
        } else if (op == "exit") {
            int code = 0;
            words >> code;
            return code;
#ifdef _WIN32
        } else if (op == "crash") {
            crash();
        } else if (op == "detached") {
            start_detached(rest_of(line, 1));
#else
        } else if (op == "record") {
            record(rest_of(line, 1), argc, argv);
        } else if (op == "child") {
            long ms = 0;
            std::string file, mode;
            words >> ms >> file >> mode;
            grandchild(ms, file, mode == "flood");
        } else if (op == "signal") {
            int sig = 0;
            words >> sig;
            std::raise(sig);
        } else if (op == "stamp") {
            timespec now {};
            ::clock_gettime(CLOCK_REALTIME, &now);
            write_file(rest_of(line, 1), std::to_string(now.tv_sec * 1000000000LL + now.tv_nsec));
#endif
        } else {
            put(2, "unknown directive: " + line + kLineEnd);
            return 98;
        }
    }
    return 0;
}

} // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv)
{
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i)
        args.push_back(narrow(argv[i]));
    return play(args, argc, nullptr);
}
#else
int main(int argc, char** argv)
{
    std::vector<std::string> args(argv, argv + argc);
    return play(args, argc, argv);
}
#endif
