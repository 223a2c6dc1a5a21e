#include "kelvane/audio/music.hpp"
#include "kelvane/core/text.hpp"
#include <algorithm>
#include <array>
#include <string>

namespace kelvane {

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
        const std::string lowered = ascii_lower(replace_invalid_utf8(extension));
        static constexpr std::array<std::string_view, 5> kPlayable { "mp3", "ogg", "oga", "wav", "flac" };
        return std::find(kPlayable.begin(), kPlayable.end(), lowered) != kPlayable.end();
    }

} // namespace

std::string track_title(const std::filesystem::path& track)
{
    const std::string name = track.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return replace_invalid_utf8(name);
    return replace_invalid_utf8(std::string_view(name).substr(0, dot));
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
