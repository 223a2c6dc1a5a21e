#include "links.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sys/stat.h>

namespace kelvane::game::detail {
namespace {

// As many links as Linux follows in one path before it answers ELOOP.
constexpr int kMaxHops = 40;

struct Part {
    std::string name;
    bool from_link; // from the text of a link met on the way, not from the text itself
};

// `place` with `rest` (next part last) joined as written, each ".." taking away the component
// before it.
std::string joined(std::string place, const std::vector<Part>& rest)
{
    for (auto it = rest.rbegin(); it != rest.rend(); ++it) {
        if (it->name == "..") {
            place.erase(std::max<std::size_t>(place.find_last_of('/'), 1));
            continue;
        }
        if (place.back() != '/')
            place += '/';
        place += it->name;
    }
    return place;
}

} // namespace

std::optional<std::string> canonical(const std::string& path)
{
    char buf[PATH_MAX];
    if (!::realpath(path.c_str(), buf))
        return std::nullopt;
    return std::string(buf);
}

bool inside(const std::string& root, const std::string& path)
{
    if (root == "/")
        return true;
    return path.size() >= root.size() && path.compare(0, root.size(), root) == 0
        && (path.size() == root.size() || path[root.size()] == '/');
}

std::vector<std::string> components(const std::string& name)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        std::string c = name.substr(start, end - start);
        if (!c.empty() && c != ".")
            out.push_back(std::move(c));
        start = end + 1;
    }
    return out;
}

LinkPlace link_place(const std::string& folder, const std::string& text)
{
    // Walked one component at a time like the system does, every link followed by its text, so
    // that no path that fails is ever resolved whole (a loop would cost 40 hops each time).
    const bool absolute = !text.empty() && text.front() == '/';
    std::string place = absolute ? "/" : folder;
    std::vector<Part> rest; // the next part last
    for (auto& c : components(text))
        rest.push_back({ std::move(c), false });
    std::reverse(rest.begin(), rest.end());
    // The link of the text itself being followed: where the walk stood before it, and its name.
    std::optional<std::pair<std::string, std::string>> outer;
    std::set<std::pair<std::string, std::size_t>> seen;
    int hops = 0;
    while (!rest.empty()) {
        Part part = std::move(rest.back());
        rest.pop_back();
        if (!part.from_link)
            outer.reset(); // the link before it resolved
        if (part.name == "..") {
            place.erase(std::max<std::size_t>(place.find_last_of('/'), 1));
            continue;
        }
        std::string next = place.back() == '/' ? place + part.name : place + "/" + part.name;
        struct stat st {};
        const bool through = part.from_link;
        if (::lstat(next.c_str(), &st) != 0) {
            rest.push_back(std::move(part));
            return { joined(std::move(place), rest), through };
        }
        if (!S_ISLNK(st.st_mode)) {
            place = std::move(next);
            continue;
        }
        std::error_code ec;
        const std::string link_text = std::filesystem::read_symlink(next, ec).string();
        // The same link met again with the same path after it goes round for ever.
        if (ec || ++hops > kMaxHops || !seen.emplace(next, rest.size()).second) {
            if (!outer) {
                rest.push_back(std::move(part));
                return { joined(std::move(place), rest), through };
            }
            std::erase_if(rest, [](const Part& p) { return p.from_link; });
            return { joined(outer->first + (outer->first == "/" ? "" : "/") + outer->second, rest), false };
        }
        if (!part.from_link)
            outer.emplace(place, part.name);
        auto onward = components(link_text);
        for (auto it = onward.rbegin(); it != onward.rend(); ++it)
            rest.push_back({ std::move(*it), true });
        if (!link_text.empty() && link_text.front() == '/')
            place.assign(1, '/');
    }
    return { std::move(place), false };
}

} // namespace kelvane::game::detail
