/*
 * Helpers for text from the system and from files. sequence_at decodes one UTF-8 sequence at a
 * time, narrowing the allowed range of the second byte to reject overlong forms, surrogates and
 * code points above U+10FFFF. is_valid_utf8, utf8_lossy and trim_unicode_space all walk their
 * input through it. io_error_text turns an errno value into readable text.
 */
#include "text.hpp"

#include <cstdint>
#include <cstring>
#include <fmt/format.h>

namespace kelvane::payload::detail {

std::string io_error_text(int errnum)
{
    char buffer[256];
    // GNU strerror_r answers a pointer that may or may not be `buffer`.
    const char* description = strerror_r(errnum, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", description, errnum);
}

namespace {

    // Length of the valid UTF-8 sequence at `i`, or the length of its maximal invalid subpart
    // as a negative number.
    int sequence_at(std::string_view s, size_t i, char32_t* out)
    {
        const auto b0 = static_cast<unsigned char>(s[i]);
        // ASCII stands alone as one byte.
        if (b0 < 0x80) {
            *out = b0;
            return 1;
        }
        int need;
        // lo and hi bound only the byte right after the lead; they are reset to 80..BF once it
        // passes.
        unsigned char lo = 0x80, hi = 0xBF;
        char32_t cp;
        // C0 and C1 are left out because they could only encode ASCII again, as overlong two-byte
        // forms.
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            need = 1;
            cp = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            need = 2;
            cp = b0 & 0x0F;
            // E0 needs A0 or more to avoid overlong forms; ED stops at 9F so that the surrogates
            // D800 to DFFF are refused.
            if (b0 == 0xE0)
                lo = 0xA0;
            if (b0 == 0xED)
                hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            need = 3;
            cp = b0 & 0x07;
            // F0 needs 90 or more against overlong forms; F4 stops at 8F to stay at or below
            // U+10FFFF; F5 and above fall to the else branch.
            if (b0 == 0xF0)
                lo = 0x90;
            if (b0 == 0xF4)
                hi = 0x8F;
        } else {
            // A stray continuation byte or an impossible lead is a one-byte invalid subpart.
            return -1;
        }
        int used = 1;
        for (int k = 0; k < need; ++k) {
            // A truncated sequence counts only the bytes taken so far: "\xE2\x82" at the end gives
            // -2, so both bytes become one replacement character.
            if (i + used >= s.size())
                return -used;
            const auto b = static_cast<unsigned char>(s[i + used]);
            if (b < lo || b > hi)
                return -used;
            lo = 0x80;
            hi = 0xBF;
            // For E2 82 AC, cp goes 0x2, then 0x82, then 0x20AC.
            cp = (cp << 6) | (b & 0x3F);
            ++used;
        }
        *out = cp;
        return used;
    }

    // These code points match the Unicode White_Space property.
    bool is_unicode_space(char32_t c)
    {
        return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
            || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F
            || c == 0x3000;
    }

} // namespace

// Stops at the first invalid sequence.
bool is_valid_utf8(std::string_view bytes)
{
    char32_t cp;
    for (size_t i = 0; i < bytes.size();) {
        const int n = sequence_at(bytes, i, &cp);
        if (n < 0)
            return false;
        i += static_cast<size_t>(n);
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes)
{
    std::string out;
    // Only a lower bound: each invalid byte can grow into three output bytes.
    out.reserve(bytes.size());
    char32_t cp;
    for (size_t i = 0; i < bytes.size();) {
        const int n = sequence_at(bytes, i, &cp);
        if (n > 0) {
            out.append(bytes.substr(i, static_cast<size_t>(n)));
            i += static_cast<size_t>(n);
        } else {
            // U+FFFD in UTF-8; -n is at least 1, so the loop always moves forward.
            out.append("\xEF\xBF\xBD");
            i += static_cast<size_t>(-n);
        }
    }
    return out;
}

std::string_view trim_unicode_space(std::string_view text)
{
    char32_t cp;
    size_t start = 0;
    // Leading trimming stops at the first non-space or invalid sequence.
    while (start < text.size()) {
        const int n = sequence_at(text, start, &cp);
        if (n < 0 || !is_unicode_space(cp))
            break;
        start += static_cast<size_t>(n);
    }
    size_t end = text.size();
    while (end > start) {
        // Step back to the start of the last sequence.
        size_t begin = end - 1;
        // Backs over continuation bytes but never past start; for a trailing U+3000 (E3 80 80)
        // begin lands on E3.
        while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80)
            --begin;
        const int n = sequence_at(text, begin, &cp);
        // A sequence that does not end exactly at end, such as a stray continuation byte, stops
        // trimming instead of cutting into it.
        if (n < 0 || begin + static_cast<size_t>(n) != end || !is_unicode_space(cp))
            break;
        end = begin;
    }
    return text.substr(start, end - start);
}

} // namespace kelvane::payload::detail
