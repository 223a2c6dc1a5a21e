#pragma once
// Where a link leads, judged without writing anything: the one judge for the extraction, which
// must not write through a link out of the game folder, and the install, which names a game folder
// on a disk that is not connected. A link that resolves is judged by where the system resolves
// it; a walk of our own only says where one that does not resolve would lead.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::game::detail {

// The real place of `path`, every link followed; nothing when it does not resolve.
std::optional<std::string> canonical(const std::string& path);

// Whether `path` (a real place) is `root` (a real place) or lies below it.
bool inside(const std::string& root, const std::string& path);

// The name's components without empty and "." ones, which change nothing on the way down.
std::vector<std::string> components(const std::string& name);

// `root` (a real place) joined with comps[0..n) as written.
std::string joined_path(const std::string& root, const std::vector<std::string>& comps, std::size_t n);

struct Link {
    std::string path; // the link, named by the real place of the folder that holds it
    std::string text; // as written
    // Where it leads: its real place when it resolves; else as far as that can be known without
    // writing (the walk below).
    std::string place;
    bool resolves = false;
    // When it does not resolve: whether the walk stopped behind a further link, one whose own
    // target does not resolve, so that the text names a place that is itself only a link.
    bool through_links = false;

    // How the player is told where it leads: inside the root by its text, unless that names only
    // another link; outside by its place.
    std::string shown_target(const std::string& root) const;
};

// The link at folder/name (`folder` a real place); nothing when no link is there or it cannot be
// read.
std::optional<Link> read_link(const std::string& folder, const std::string& name);

// The first link on the way from `root` through comps[0..n) that leads out of the root, in the
// order the folders are entered.
std::optional<Link> first_link_out(const std::string& root, const std::vector<std::string>& comps, std::size_t n);

// The first folder on the way from `root` through comps[0..n), as written, whose real place lies
// outside the root, and that place: where a name leaves through a link to a folder inside
// followed by "..", no link leads out by itself.
std::optional<std::pair<std::string, std::string>> first_folder_out(
    const std::string& root, const std::vector<std::string>& comps, std::size_t n);

// The first link on the way to `folder`, that folder included, whose target does not exist (the
// game folder, or one above it, on a disk that is not connected): the link as `folder` writes it,
// and where it leads as the player is told.
std::optional<std::pair<std::filesystem::path, std::filesystem::path>> first_dangling_link(
    const std::filesystem::path& folder);

} // namespace kelvane::game::detail
