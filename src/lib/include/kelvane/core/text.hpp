#pragma once
// Small text helpers shared by the modules.
#include <string>
#include <string_view>

namespace kelvane {

// Trims Unicode White_Space at both ends of UTF-8 text.
std::string trim_unicode(std::string_view s);
bool is_valid_utf8(std::string_view s);
// Every invalid UTF-8 sequence becomes U+FFFD.
std::string replace_invalid_utf8(std::string_view s);
// A to Z only; every other byte stays.
std::string ascii_lower(std::string_view s);

} // namespace kelvane
