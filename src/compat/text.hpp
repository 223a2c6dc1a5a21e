#pragma once
// Byte-level text helpers shared by the scan and the command builder (private to the module);
// UTF-8 checks and trimming come from the core (kelvane/core/text.hpp).
#include "kelvane/core/text.hpp"
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::compat::detail {

// Paths become texts by their bytes, invalid UTF-8 replaced (U+FFFD).
inline std::string path_text(const std::filesystem::path& p) { return replace_invalid_utf8(p.native()); }

// Lines end at "\n"; a "\r" right before it is dropped. No empty line after a final "\n".
std::vector<std::string_view> split_lines(std::string_view text);

// The whole file when it can be read and is valid UTF-8.
std::optional<std::string> read_utf8_file(const std::filesystem::path& file);

// stat() following symbolic links.
bool dir_at(const std::filesystem::path& p);
bool regular_file_at(const std::filesystem::path& p);
bool executable_file_at(const std::filesystem::path& p);
// Something (even a dangling link) is at the path.
bool exists_no_follow(const std::filesystem::path& p);

// The parent as a path-component walk sees it: "a/b/" has the parent "a"; "/" and "" have none;
// a bare name has the empty parent.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& p);

} // namespace kelvane::compat::detail
