#pragma once
// Small text helpers of this module.
#include <string>
#include <string_view>

namespace kelvane::payload::detail {

// "No such file or directory (os error 2)": the system's description and the number.
std::string io_error_text(int errnum);

bool is_valid_utf8(std::string_view bytes);
// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string utf8_lossy(std::string_view bytes);
// Trims Unicode white space at both ends of valid UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

} // namespace kelvane::payload::detail
