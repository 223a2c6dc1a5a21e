#include "kelvane/auth/scheme_handler.hpp"

#include "kelvane/core/app.hpp"
#include "kelvane/core/process.hpp"
#include "kelvane/core/settings.hpp"
#include "kelvane/core/text.hpp"
#include <algorithm>
#include <cstdlib>
#include <glib.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace kelvane::auth {
namespace {

constexpr const char* kGroup = "Desktop Entry";

struct KeyFileDeleter {
    void operator()(GKeyFile* k) const { g_key_file_free(k); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileDeleter>;

struct GFreeDeleter {
    void operator()(void* p) const { g_free(p); }
};
using GText = std::unique_ptr<char, GFreeDeleter>;

bool has_control_character(std::string_view s)
{
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F)
            return true;
    return false;
}

// The string-value escapes of a desktop entry (applied on top of the Exec quoting).
std::string escape_value(std::string_view s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case ' ':
            out += i == 0 ? "\\s" : " ";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string new_entry(const std::string& name, const std::string& exec)
{
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name="
        + escape_value(name) + "\nExec=" + escape_value(exec) + "\nTerminal=false\nMimeType=" + std::string(kSchemeMimeType)
        + "\nNoDisplay=true\n";
}

std::optional<fs::path> running_executable()
{
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty())
        return std::nullopt;
    return exe;
}

Result<void> write_entry(const fs::path& file, std::string_view content)
{
    // An entry that exists keeps its permissions; a new one is readable by everyone like any
    // desktop entry.
    unsigned mode = 0644;
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0)
        mode = st.st_mode & 07777;
    // Replaced whole through a temporary file: a crash never leaves half an entry.
    return write_file_atomic(file, content, mode);
}

// Writes the entry when it is missing or unreadable, or updates its MimeType and Exec keys.
Result<void> write_or_update_entry(const fs::path& file, const HandlerSetup& setup, const std::string& exec)
{
    KeyFile keys(g_key_file_new());
    GError* error = nullptr;
    if (!g_key_file_load_from_file(keys.get(), file.c_str(),
            static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS), &error)) {
        g_clear_error(&error);
        std::string name = setup.product_name.empty() ? file.filename().string() : setup.product_name;
        return write_entry(file, new_entry(name, exec));
    }
    // Someone else's file that only shares the name: not ours to change.
    if (!g_key_file_has_group(keys.get(), kGroup))
        return {};

    bool changed = false;
    std::string mime(kSchemeMimeType);

    // Keys are replaced where they stand, so an entry keeps its layout.
    GText old_mime(g_key_file_get_value(keys.get(), kGroup, "MimeType", nullptr));
    std::string old_list = old_mime ? old_mime.get() : "";
    bool listed = false;
    for (std::size_t start = 0; start <= old_list.size();) {
        std::size_t semi = std::min(old_list.find(';', start), old_list.size());
        if (std::string_view(old_list).substr(start, semi - start) == mime)
            listed = true;
        start = semi + 1;
    }
    if (!listed) {
        g_key_file_set_value(keys.get(), kGroup, "MimeType", (mime + ";" + old_list).c_str());
        changed = true;
    }

    // Compared as the reader unescapes it; written with the string escapes applied.
    GText old_exec(g_key_file_get_string(keys.get(), kGroup, "Exec", nullptr));
    if (!old_exec || exec != old_exec.get()) {
        g_key_file_set_string(keys.get(), kGroup, "Exec", exec.c_str());
        changed = true;
    }

    if (!changed)
        return {};
    gsize length = 0;
    GText data(g_key_file_to_data(keys.get(), &length, nullptr));
    return write_entry(file, std::string_view(data.get(), length));
}

// Runs a desktop tool with our environment and streams and waits for it; only a failure to
// start it counts, not its exit status.
Result<void> run_tool(std::string program, std::vector<std::string> args)
{
    ProcessSpec spec;
    spec.program = program;
    spec.args = std::move(args);
    spec.out = ProcessSpec::Output::Inherit;
    spec.err = ProcessSpec::Output::Inherit;
    auto child = spawn_process(spec);
    if (!child)
        return fail("could not run {}", child.error().message);
    wait_child(child->pid);
    return {};
}

} // namespace

HandlerSetup current_handler_setup(App& app)
{
    HandlerSetup setup;
    setup.executable = running_executable().value_or(fs::path());
    if (const char* appimage = std::getenv("APPIMAGE"); appimage && appimage[0] != '\0')
        setup.appimage = appimage;
    setup.product_name = app.info().product_name;
    // The data home is the parent of the application data folder when that resolves.
    if (auto folder = resolve_data_dir("applications"))
        setup.data_home = folder->parent_path();
    return setup;
}

Result<std::string> handler_exec_text(std::string_view program_path)
{
    if (has_control_character(program_path))
        return fail("the program's path holds a line break or another control character");
    std::string quoted = "\"";
    for (char c : program_path) {
        if (c == '\\' || c == '"' || c == '`' || c == '$')
            quoted += '\\';
        // A field code such as %f inside the path would be expanded by the desktop.
        if (c == '%')
            quoted += '%';
        quoted += c;
    }
    quoted += "\" %u";
    return quoted;
}

std::string handler_file_name(const fs::path& executable)
{
    return replace_invalid_utf8(executable.filename().string()) + "-handler.desktop";
}

Result<void> register_scheme_handler(const HandlerSetup& setup)
{
    if (setup.executable.empty() || !setup.executable.has_filename())
        return fail("could not find the running program's path");
    std::string file_name = handler_file_name(setup.executable);

    std::string program = replace_invalid_utf8(setup.appimage ? *setup.appimage : setup.executable.string());
    auto exec = handler_exec_text(program);
    if (!exec)
        return tl::unexpected(exec.error());

    if (!setup.data_home)
        return fail("could not find the user's data folder");
    fs::path folder = *setup.data_home / "applications";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        return fail("could not create {}: {}", folder.string(), ec.message());

    // Once a run, after the single instance is settled: no save of the entry is under way.
    remove_stale_temporaries(folder / file_name);
    if (auto written = write_or_update_entry(folder / file_name, setup, *exec); !written)
        return written;

    if (auto r = run_tool("update-desktop-database", { folder.string() }); !r)
        return r;
    return run_tool("xdg-mime", { "default", file_name, std::string(kSchemeMimeType) });
}

Result<void> register_scheme_handler(App& app) { return register_scheme_handler(current_handler_setup(app)); }

} // namespace kelvane::auth
