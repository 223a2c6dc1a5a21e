#pragma once
// The desktop's handler for kelvane:// addresses: a hidden desktop entry in the user's
// applications folder that starts this program with the address, registered with
// update-desktop-database and xdg-mime.
#include "kelvane/core/result.hpp"
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane {
class App;
}

namespace kelvane::auth {

inline constexpr std::string_view kSchemeMimeType = "x-scheme-handler/kelvane";

struct HandlerSetup {
    // The running executable (its file name names the desktop entry).
    std::filesystem::path executable;
    // APPIMAGE as the program found it at start, when it runs from an AppImage.
    std::optional<std::string> appimage;
    std::string product_name;
    // The user's XDG data home; none when it cannot be resolved.
    std::optional<std::filesystem::path> data_home;
};

// What this process is: /proc/self/exe, APPIMAGE, the product name, XDG_DATA_HOME.
HandlerSetup current_handler_setup(App& app);

// The Exec value as the desktop reads it: the program path in double quotes with \ " ` $
// escaped, a literal % doubled, then " %u". Fails for a path holding a line break or another
// control character, which could add lines or arguments to the entry.
Result<std::string> handler_exec_text(std::string_view program_path);

// The entry's file name: the executable's file name followed by "-handler.desktop".
std::string handler_file_name(const std::filesystem::path& executable);

// Writes or updates the entry, then runs update-desktop-database and xdg-mime. The first step
// that fails ends it with that step's error (the caller only logs it).
Result<void> register_scheme_handler(const HandlerSetup& setup);
Result<void> register_scheme_handler(App& app);

} // namespace kelvane::auth
