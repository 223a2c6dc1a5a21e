#include "kelvane/audio/music.hpp"
#include <algorithm>
#include <array>
#include <string>

namespace kelvane {

std::string utf8_lossy(std::string_view bytes)
{
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    while (i < n) {
        const unsigned char lead = at(i);
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF; // allowed range of the second byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0;
            else if (lead == 0xED)
                high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90;
            else if (lead == 0xF4)
                high = 0x8F;
        }
        // One replacement per maximal invalid prefix: the lead and the continuation bytes that
        // were still valid.
        std::size_t k = i + 1;
        bool valid = length != 0;
        for (std::size_t j = 1; valid && j < length; ++j, ++k) {
            const unsigned char lo = j == 1 ? low : 0x80;
            const unsigned char hi = j == 1 ? high : 0xBF;
            if (k >= n || at(k) < lo || at(k) > hi)
                valid = false;
            if (!valid)
                break;
        }
        if (valid) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            out += kReplacement;
            i = k;
        }
    }
    return out;
}

namespace {

    // The part of the name after its last dot; none for "name" or ".name".
    std::optional<std::string_view> name_extension(std::string_view name)
    {
        const auto dot = name.rfind('.');
        if (dot == std::string_view::npos || dot == 0)
            return std::nullopt;
        return name.substr(dot + 1);
    }

    bool playable_extension(std::string_view extension)
    {
        std::string lowered = utf8_lossy(extension);
        std::transform(lowered.begin(), lowered.end(), lowered.begin(),
            [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
        static constexpr std::array<std::string_view, 5> kPlayable { "mp3", "ogg", "oga", "wav", "flac" };
        return std::find(kPlayable.begin(), kPlayable.end(), lowered) != kPlayable.end();
    }

} // namespace

std::string track_title(const std::filesystem::path& track)
{
    const std::string name = track.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return utf8_lossy(name);
    return utf8_lossy(std::string_view(name).substr(0, dot));
}

std::vector<std::filesystem::path> list_music_folder(const std::filesystem::path& folder)
{
    namespace fs = std::filesystem;
    std::vector<fs::path> tracks;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        return tracks;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // An error while reading the listing ends it; what was read stays.
        if (ec)
            break;
        fs::path path = folder / it->path().filename();
        const std::string name = path.filename().string();
        auto extension = name_extension(name);
        if (!extension || !playable_extension(*extension))
            continue;
        std::error_code status_error;
        // Follows links: a link to a file counts, a broken one does not.
        if (!fs::is_regular_file(fs::status(path, status_error)) || status_error)
            continue;
        tracks.push_back(std::move(path));
    }
    std::stable_sort(tracks.begin(), tracks.end(),
        [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
    return tracks;
}

} // namespace kelvane
