#pragma once
// Reads a tool's report such as xwininfo's "  Width: 1100" by hand: std::regex draws GCC 12
// warnings from inside libstdc++ in the sanitizer build.
#include <cctype>
#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace kelvane::test {

// The integer of the first "<name>:" followed by blank space (line breaks count) and a number;
// nullopt when no such place exists or the number does not fit an int.
inline std::optional<int> labelled_number(std::string_view text, std::string_view name)
{
    for (auto at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
        std::size_t i = at + name.size();
        if (i >= text.size() || text[i] != ':')
            continue;
        const std::size_t blank = ++i;
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
            ++i;
        if (i == blank)
            continue;
        int value = 0;
        const auto read = std::from_chars(text.data() + i, text.data() + text.size(), value);
        if (read.ec == std::errc::result_out_of_range)
            return std::nullopt;
        if (read.ec == std::errc())
            return value;
    }
    return std::nullopt;
}

} // namespace kelvane::test
