/*
 * Helpers for the game-file tests: tools are started with spawn_process and waited on, folder
 * access is probed by running `test -x` as another user through setpriv, seeded std::mt19937
 * streams build test data that repeats on every run, and a folder tree is flattened into a map of
 * tagged entries.
 */
#include "fixtures.hpp"

#include "kelvane/core/process.hpp"

#include <random>
#include <stdexcept>

namespace fs = std::filesystem;

namespace kelvane::game::testing {

int run_tool(const std::vector<std::string>& argv, const std::optional<fs::path>& cwd)
{
    ProcessSpec spec;
    // argv.at(0) throws std::out_of_range on an empty argv; the first element names the program
    // and the rest become its arguments.
    spec.program = argv.at(0);
    spec.args.assign(argv.begin() + 1, argv.end());
    spec.cwd = cwd;
    auto child = spawn_process(spec);
    if (!child)
        throw std::runtime_error("cannot start " + argv[0] + ": " + child.error().message);
    return wait_child(child->pid);
}

bool have_tool(const std::string& name) { return find_program(name).has_value(); }

std::optional<fs::path> first_folder_closed_to(uid_t uid, const fs::path& folder)
{
    auto passes = [&](const fs::path& f) {
        const std::string id = std::to_string(uid);
        return run_tool({ "setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "test", "-x", f.string() })
            == 0;
    };
    const fs::path absolute = fs::absolute(folder);
    // Reaching the whole path means every folder above it was passable, so the prefix walk is only
    // needed on failure.
    if (passes(absolute))
        return std::nullopt;
    fs::path walked;
    // Prefixes grow from the root, e.g. "/", "/tmp", "/tmp/a", so the first failing one is the
    // outermost closed folder.
    for (const auto& part : absolute) {
        walked /= part;
        if (!passes(walked))
            return walked;
    }
    return absolute;
}

std::string random_bytes(std::size_t n, std::uint32_t seed)
{
    std::mt19937 rng(seed);
    std::string out(n, '\0');
    for (auto& c : out)
        c = static_cast<char>(rng() & 0xff);
    return out;
}

std::string text_bytes(std::size_t n, std::uint32_t seed)
{
    static const char* words[] = { "kelvane ", "quarrion ", "archive ", "launcher ", "deflate ", "window ",
        "entry\n", "zip ", "game ", "files " };
    std::mt19937 rng(seed);
    std::string out;
    while (out.size() < n)
        out += words[rng() % 10];
    out.resize(n);
    return out;
}

std::string far_and_long_data()
{
    // A random block, 40 KiB of other random bytes, then the block again: its only match lies
    // more than 32 KiB back. Then long runs and a repeated 70 KiB stretch.
    std::string block = random_bytes(8 << 10, 1);
    std::string out = block + random_bytes(40 << 10, 2) + block;
    out += std::string(100000, 'A');
    std::string stretch = random_bytes(70 << 10, 3);
    out += stretch + text_bytes(20 << 10, 4) + stretch;
    return out;
}

std::map<std::string, std::string> snapshot(const fs::path& root)
{
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = fs::relative(it->path(), root).string();
        // The link test comes first, so a link to a folder is recorded by its target and not as
        // "dir".
        if (it->is_symlink())
            out[rel] = "link:" + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            out[rel] = "dir";
        else
            out[rel] = "file:" + kelvane::test::read_text(it->path());
    }
    return out;
}

} // namespace kelvane::game::testing
