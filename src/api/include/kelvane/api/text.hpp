#pragma once
// Text helpers for what servers send: bodies that may not be UTF-8, Unicode white space, and
// cuts by characters rather than bytes.
#include <cstddef>
#include <string>
#include <string_view>

namespace kelvane::api {

// Invalid UTF-8 sequences become U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// A body as text in the character set its Content-Type names (UTF-8 when it names none).
std::string decode_body(std::string_view bytes, std::string_view content_type);
// Trims Unicode white space at both ends of valid UTF-8.
std::string_view trim_unicode(std::string_view text);
// The first `count` characters (code points) of valid UTF-8.
std::string first_chars(std::string_view text, std::size_t count);

} // namespace kelvane::api
