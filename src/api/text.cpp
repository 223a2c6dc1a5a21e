#include "kelvane/api/text.hpp"

#include "kelvane/core/text.hpp"
#include <algorithm>

namespace kelvane::api {
namespace {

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
    std::string ct = ascii_lower(content_type);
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
    return replace_invalid_utf8(bytes);
}

std::string first_chars(std::string_view text, std::size_t count)
{
    std::size_t i = 0;
    for (std::size_t n = 0; n < count && i < text.size(); ++n) {
        std::size_t len = utf8_sequence_length(text, i);
        i += len ? len : 1;
    }
    return std::string(text.substr(0, i));
}

} // namespace kelvane::api
