/*
 * UTF-8 helpers built on two scanners. sequence_len checks a lead byte and its continuation bytes.
 * white_space_len recognises a white-space character at a position. Validation and replacement
 * walk sequences from the left; trimming also walks back from the end.
 */
#include "kelvane/core/text.hpp"

#include <cstring>

namespace kelvane {
namespace {

// Length of the UTF-8 sequence at `i`, or 0 when it is not valid there.
std::size_t sequence_len(std::string_view s, std::size_t i)
{
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Only the bit patterns are tested: a stray continuation byte or a lead byte from 0xf8 upward
    // gives 0, as does a sequence that runs past the end.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size())
        return 0;
    for (std::size_t k = 1; k < len; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80)
            return 0;
    return len;
}

std::size_t white_space_len(std::string_view s, std::size_t i)
{
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Space and the control range 0x09 to 0x0d are the one-byte cases.
    if (c == ' ' || (c >= 0x09 && c <= 0x0d))
        return 1;
    static const char* const wide[] = { "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
        "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
        "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80" };
    auto rest = s.substr(i);
    // The multibyte entries are compared as raw byte strings at i, and the first that matches
    // gives its length.
    for (const char* w : wide) {
        std::size_t n = std::strlen(w);
        if (rest.substr(0, n) == w)
            return n;
    }
    return 0;
}

} // namespace

std::string trim_unicode(std::string_view s)
{
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t n = white_space_len(s, begin);
        if (n == 0)
            break;
        begin += n;
    }
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t start = end - 1;
        // Steps back over continuation bytes to the start of the last sequence, but never before
        // begin.
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80)
            --start;
        std::size_t n = white_space_len(s, start);
        // Trimming stops at a character that is not white space, or when a match found there does
        // not end exactly at end.
        if (n == 0 || start + n != end)
            break;
        end = start;
    }
    return std::string(s.substr(begin, end - begin));
}

bool is_valid_utf8(std::string_view s)
{
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = sequence_len(s, i);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

std::string replace_invalid_utf8(std::string_view s)
{
    std::string out;
    // Valid input keeps its size. Each replaced byte adds three, so output can reach three times
    // the input size.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = sequence_len(s, i);
        if (n) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            out.append("\xef\xbf\xbd");
            ++i;
        }
    }
    return out;
}

std::string ascii_lower(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

} // namespace kelvane
