#pragma once
// Text helpers for what servers send: bodies that may not be UTF-8 and cuts by characters rather
// than bytes. UTF-8 checks, replacement and trimming come from the core (kelvane/core/text.hpp).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane::api {

// A body as text in the character set its Content-Type names (UTF-8 when it names none; invalid
// sequences then become U+FFFD, one per maximal invalid part).
std::string decode_body(std::string_view bytes, std::string_view content_type);
// The first `count` characters (code points) of valid UTF-8.
std::string first_chars(std::string_view text, std::size_t count);
// An optional sign, then decimal digits only, within the signed 64-bit range; nothing else, not
// even white space.
std::optional<std::int64_t> parse_decimal_int64(std::string_view s);

} // namespace kelvane::api
