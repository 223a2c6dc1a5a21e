#include "kelvane/api/text.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>

namespace kelvane::api {
namespace {

// Decodes one code point at `i`; answers its length, or nullopt for an invalid sequence.
std::optional<std::size_t> utf8_seq(std::string_view s, std::size_t i, char32_t& cp)
{
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    std::size_t len;
    char32_t min;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
        min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
        min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
        min = 0x10000;
    } else {
        return std::nullopt;
    }
    if (i + len > s.size())
        return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80)
            return std::nullopt;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return std::nullopt;
    return len;
}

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

bool is_unicode_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F
        || c == 0x3000;
}

std::string lower_ascii(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

} // namespace

std::string utf8_lossy(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t cp;
        if (auto len = utf8_seq(bytes, i, cp)) {
            out.append(bytes.substr(i, *len));
            i += *len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

std::string decode_body(std::string_view bytes, std::string_view content_type)
{
    std::string ct = lower_ascii(content_type);
    auto pos = ct.find("charset=");
    if (pos != std::string::npos) {
        std::string cs = ct.substr(pos + 8);
        cs = cs.substr(0, cs.find(';'));
        std::erase_if(cs, [](char c) { return c == '"' || c == '\'' || c == ' ' || c == '\t'; });
        if (cs == "iso-8859-1" || cs == "latin1" || cs == "latin-1" || cs == "windows-1252" || cs == "us-ascii") {
            std::string out;
            for (unsigned char c : bytes)
                append_utf8(out, c);
            return out;
        }
    }
    return utf8_lossy(bytes);
}

std::string_view trim_unicode(std::string_view text)
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t cp;
        auto len = utf8_seq(text, begin, cp);
        if (!len || !is_unicode_space(cp))
            break;
        begin += *len;
    }
    std::size_t end = begin;
    std::size_t content_end = begin;
    while (end < text.size()) {
        char32_t cp;
        auto len = utf8_seq(text, end, cp);
        std::size_t step = len ? *len : 1;
        if (!len || !is_unicode_space(cp))
            content_end = end + step;
        end += step;
    }
    return text.substr(begin, content_end - begin);
}

std::string first_chars(std::string_view text, std::size_t count)
{
    std::size_t i = 0;
    for (std::size_t n = 0; n < count && i < text.size(); ++n) {
        char32_t cp;
        auto len = utf8_seq(text, i, cp);
        i += len ? *len : 1;
    }
    return std::string(text.substr(0, i));
}

} // namespace kelvane::api
