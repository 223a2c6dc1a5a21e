/*
 * UTF-8 helpers built on two scanners: sequence_len checks one encoded character at a position
 * and, on failure, reports the length of the invalid piece, while white_space_len matches one
 * white space character there. Validation, length lookup and replacement walk a string with
 * sequence_len. Replacement copies valid runs whole and puts one U+FFFD in place of each invalid
 * piece. The trims use white_space_len from the front, and from the back they step over
 * continuation bytes.
 */
#include "kelvane/core/text.hpp"

#include <cstring>
#include <string>

namespace kelvane {
namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 when it is not valid there; then `bad` is the
// length of the maximal invalid subpart (at least 1), which becomes one U+FFFD. Overlong forms,
// surrogates and code points past U+10FFFF are invalid.
std::size_t sequence_len(std::string_view s, std::size_t i, std::size_t& bad)
{
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80)
        return 1;
    std::size_t len = 0;
    // E0 80 80 would be an overlong three-byte form, so after E0 the second byte must be at least
    // A0. After ED it stops at 9F, which keeps surrogates out, and F0 and F4 bound four-byte forms
    // the same way.
    unsigned char lo = 0x80, hi = 0xbf; // range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
    } else if (c == 0xe0) {
        len = 3;
        lo = 0xa0;
    } else if (c == 0xed) {
        len = 3;
        hi = 0x9f;
    } else if (c >= 0xe1 && c <= 0xef) {
        len = 3;
    } else if (c == 0xf0) {
        len = 4;
        lo = 0x90;
    } else if (c == 0xf4) {
        len = 4;
        hi = 0x8f;
    } else if (c >= 0xf1 && c <= 0xf3) {
        len = 4;
    } else {
        // 80–BF, C0, C1 and F5–FF never start a valid sequence, so each such byte is its own
        // invalid piece.
        bad = 1;
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= s.size()) {
            // A sequence cut off by the end counts every byte read so far as one piece: E2 82 at
            // the end gives bad 2.
            bad = k;
            return 0;
        }
        unsigned char b = static_cast<unsigned char>(s[i + k]);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xbf)) {
            bad = k;
            return 0;
        }
    }
    return len;
}

std::size_t white_space_len(std::string_view s, std::size_t i)
{
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d))
        return 1;
    // Every other white space starts with one of these bytes; most text never gets further.
    if (c != 0xc2 && c != 0xe1 && c != 0xe2 && c != 0xe3)
        return 0;
    static const char* const wide[] = { "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
        "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
        "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80" };
    auto rest = s.substr(i);
    for (const char* w : wide) {
        std::size_t n = std::strlen(w);
        // substr clips at the end of the string, so a white space sequence cut short there never
        // matches.
        if (rest.substr(0, n) == w)
            return n;
    }
    return 0;
}

std::size_t leading_white_space(std::string_view s)
{
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t n = white_space_len(s, begin);
        if (n == 0)
            break;
        begin += n;
    }
    return begin;
}

} // namespace

std::string trim_unicode_start(std::string_view s) { return std::string(s.substr(leading_white_space(s))); }

std::string trim_unicode(std::string_view s)
{
    std::size_t begin = leading_white_space(s);
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t start = end - 1;
        // Step back over continuation bytes to the start of the last character, but never before
        // begin.
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80)
            --start;
        std::size_t n = white_space_len(s, start);
        // Stop on a character that is not white space, or when stray continuation bytes make the
        // match end short of end.
        if (n == 0 || start + n != end)
            break;
        end = start;
    }
    return std::string(s.substr(begin, end - begin));
}

std::size_t utf8_sequence_length(std::string_view s, std::size_t i)
{
    // Past the end answers 0, just as an invalid sequence does.
    if (i >= s.size())
        return 0;
    std::size_t bad = 0;
    return sequence_len(s, i, bad);
}

bool is_valid_utf8(std::string_view s)
{
    for (std::size_t i = 0; i < s.size();) {
        std::size_t bad = 0;
        std::size_t n = sequence_len(s, i, bad);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

std::string replace_invalid_utf8(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    // Runs of valid sequences are copied whole.
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t bad = 0;
        std::size_t n = sequence_len(s, i, bad);
        if (n) {
            i += n;
        } else {
            // For the bytes 61 FF 62, the pending run 61 is copied, then EF BF BD, and the final
            // append copies 62.
            out.append(s.substr(run, i - run));
            out.append("\xef\xbf\xbd");
            i += bad;
            run = i;
        }
    }
    out.append(s.substr(run));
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

std::string os_error_text(int errnum)
{
    char buffer[256];
    // GNU strerror_r answers a pointer that may or may not be `buffer`.
    const char* description = ::strerror_r(errnum, buffer, sizeof buffer);
    return std::string(description) + " (os error " + std::to_string(errnum) + ")";
}

} // namespace kelvane
