#pragma once
// Small text helpers shared by the modules.
#include <cstddef>
#include <string>
#include <string_view>

namespace kelvane {

// Trims Unicode White_Space at both ends of UTF-8 text.
std::string trim_unicode(std::string_view s);
// The same at the start only.
std::string trim_unicode_start(std::string_view s);
// Strict: overlong forms, surrogates and code points past U+10FFFF are invalid.
bool is_valid_utf8(std::string_view s);
// Length of the valid UTF-8 sequence that starts at byte `i` (by the same strict rules), or 0
// when none starts there.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);
// Every maximal invalid subpart becomes one U+FFFD, so the result is always valid UTF-8.
std::string replace_invalid_utf8(std::string_view s);
// A to Z only; every other byte stays.
std::string ascii_lower(std::string_view s);
// "No such file or directory (os error 2)": the system's description of `errnum` and the number.
std::string os_error_text(int errnum);

} // namespace kelvane
