#pragma once
// Where a link leads, judged without writing anything: shared by the extraction, which must not
// write through a link out of the game folder, and the install, which names a game folder on a
// disk that is not connected.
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

struct LinkPlace {
    std::string place;
    // Whether the walk stopped behind a further link, one whose own target does not resolve: the
    // text then names a place that is itself only a link.
    bool through_links = false;
};

// The real place a link's text names, as far as it can be known without writing: the text taken
// against `folder` (the real place of the folder that holds the link) and walked one component at
// a time, every link on the way followed by its text. Where the walk stops (a name that does not
// exist, a folder we may not enter) the rest is joined as written, each ".." taking away the
// component before it. A loop, or a chain longer than the system follows, stops at the link of
// the text itself that led into it.
LinkPlace link_place(const std::string& folder, const std::string& text);

} // namespace kelvane::game::detail
