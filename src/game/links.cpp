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

std::vector<std::string> names(const std::vector<Part>& rest)
{
    std::vector<std::string> out;
    out.reserve(rest.size());
    for (const auto& p : rest)
        out.push_back(p.name);
    return out;
}

struct LinkPlace {
    std::string place;
    bool through_links = false;
};

// The real place a link's text names, as far as it can be known without writing: the text taken
// against `folder` (the real place of the folder that holds the link) and walked one component at
// a time, every link on the way followed by its text. Where the walk stops (a name that does not
// exist, a folder we may not enter) the rest is joined as written, each ".." taking away the
// component before it. A loop, or a chain longer than the system follows, stops at the link of
// the text itself that led into it.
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
    std::set<std::pair<std::string, std::vector<std::string>>> seen;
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
        // Met again with every part after it the same, the walk goes round for ever.
        if (ec || ++hops > kMaxHops || !seen.emplace(next, names(rest)).second) {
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

std::string joined_path(const std::string& root, const std::vector<std::string>& comps, std::size_t n)
{
    std::string out = root;
    for (std::size_t i = 0; i < n; ++i) {
        if (out.back() != '/')
            out += '/';
        out += comps[i];
    }
    return out;
}

std::string Link::shown_target(const std::string& root) const
{
    if (!inside(root, place))
        return place;
    return !resolves && through_links ? place : text;
}

std::optional<Link> read_link(const std::string& folder, const std::string& name)
{
    const std::string path = folder.back() == '/' ? folder + name : folder + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return std::nullopt;
    std::error_code ec;
    std::string text = std::filesystem::read_symlink(path, ec).string();
    if (ec)
        return std::nullopt;
    if (auto real = canonical(path))
        return Link { path, std::move(text), std::move(*real), true, false };
    auto leads = link_place(folder, text);
    return Link { path, std::move(text), std::move(leads.place), false, leads.through_links };
}

std::optional<Link> first_link_out(const std::string& root, const std::vector<std::string>& comps, std::size_t n)
{
    std::string cur = root;
    for (std::size_t i = 0; i < n; ++i) {
        // Named by its real place: a ".." before it would otherwise show in the name.
        auto folder = canonical(cur);
        if (!folder)
            return std::nullopt;
        if (auto link = read_link(*folder, comps[i]); link && !inside(root, link->place))
            return link;
        cur += "/" + comps[i];
    }
    return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> first_folder_out(
    const std::string& root, const std::vector<std::string>& comps, std::size_t n)
{
    for (std::size_t i = 1; i <= n; ++i) {
        std::string folder = joined_path(root, comps, i);
        auto real = canonical(folder);
        if (!real)
            return std::nullopt;
        if (!inside(root, *real))
            return std::pair { std::move(folder), std::move(*real) };
    }
    return std::nullopt;
}

std::optional<std::pair<std::filesystem::path, std::filesystem::path>> first_dangling_link(
    const std::filesystem::path& folder)
{
    std::filesystem::path walked;
    for (const auto& part : folder) {
        if (part.empty())
            continue;
        walked /= part;
        struct stat st {};
        if (::lstat(walked.c_str(), &st) != 0)
            return std::nullopt;
        if (!S_ISLNK(st.st_mode) || ::stat(walked.c_str(), &st) == 0)
            continue;
        if (errno != ENOENT)
            return std::nullopt;
        // The folders before it resolved on the way here.
        const std::filesystem::path holder
            = walked.parent_path().empty() ? std::filesystem::path(".") : walked.parent_path();
        auto link = read_link(canonical(holder.string()).value_or(holder.string()), walked.filename().string());
        if (!link)
            return std::nullopt;
        return std::pair { walked, std::filesystem::path(link->through_links ? link->place : link->text) };
    }
    return std::nullopt;
}

} // namespace kelvane::game::detail
