/*
 * Turns the bytes a server sends into UTF-8 text, cuts text by code points, and parses strict
 * decimal integers. decode_body either widens a single-byte charset through append_utf8 or hands
 * the bytes to the core's UTF-8 replacement. first_chars steps through sequences with the core's
 * utf8_sequence_length.
 */
#include "kelvane/api/text.hpp"

#include "kelvane/core/text.hpp"
#include <algorithm>
#include <limits>

namespace kelvane::api {
namespace {

// Encodes one code point as 1 to 4 bytes. Its only caller passes byte values 0 to 255, e.g. 0xE9
// becomes C3 A9.
void append_utf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

} // namespace

std::string decode_body(std::string_view bytes, std::string_view content_type)
{
    // Lower-cased so that "Charset=" also matches. The value runs to the next ';' with quotes and
    // blanks removed, e.g. `text/html; charset="Latin1"` gives latin1.
    std::string ct = ascii_lower(content_type);
    auto pos = ct.find("charset=");
    if (pos != std::string::npos) {
        std::string cs = ct.substr(pos + 8);
        cs = cs.substr(0, cs.find(';'));
        std::erase_if(cs, [](char c) { return c == '"' || c == '\'' || c == ' ' || c == '\t'; });
        // For each listed charset, every byte becomes the code point of the same value.
        if (cs == "iso-8859-1" || cs == "latin1" || cs == "latin-1" || cs == "windows-1252" || cs == "us-ascii") {
            std::string out;
            for (unsigned char c : bytes)
                append_utf8(out, c);
            return out;
        }
    }
    // Any other charset, or none at all, is taken as UTF-8.
    return replace_invalid_utf8(bytes);
}

std::string first_chars(std::string_view text, std::size_t count)
{
    std::size_t i = 0;
    // Each step skips one sequence. A byte where utf8_sequence_length answers 0 counts as one
    // character of one byte, so the loop always moves on. For example, "héllo" with count 2 keeps
    // "hé", which is 3 bytes.
    for (std::size_t n = 0; n < count && i < text.size(); ++n) {
        std::size_t len = utf8_sequence_length(text, i);
        i += len ? len : 1;
    }
    return std::string(text.substr(0, i));
}

std::optional<std::int64_t> parse_decimal_int64(std::string_view s)
{
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty())
        return std::nullopt;
    // 2^63 is the magnitude of INT64_MIN; it is allowed here so that "-9223372036854775808"
    // parses.
    constexpr std::uint64_t kMaxMagnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    std::uint64_t magnitude = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        // Rejects the input before multiplying whenever magnitude*10+digit would exceed 2^63, so
        // the unsigned value never wraps.
        if (magnitude > (kMaxMagnitude - static_cast<std::uint64_t>(c - '0')) / 10)
            return std::nullopt;
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // 2^63 fits only as a negative value, so "9223372036854775808" gives nullopt.
    if (!negative && magnitude == kMaxMagnitude)
        return std::nullopt;
    if (negative)
        return magnitude == kMaxMagnitude ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
    return static_cast<std::int64_t>(magnitude);
}

} // namespace kelvane::api
