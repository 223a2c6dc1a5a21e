/*
 * Builds the payload tests' fixtures by running real programs. run spawns an argv without a shell
 * and captures its combined output, and must turns a nonzero exit into an exception that names the
 * step. MinisignKey and minisign_accepts drive minisign, and make_squashfs writes a TreeSpec to
 * disk and packs it with mksquashfs. write_appimage puts an image behind a copy of /usr/bin/true
 * padded to the image offset. make_squashfs and sign remove their scratch files before returning,
 * so callers see only the bytes or text they return.
 */
#include "fixtures.hpp"

#include "kelvane/test/temp.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

// The process environment, handed to each child so it inherits the test's variables.
extern char** environ;

namespace fs = std::filesystem;

namespace kelvane::payload::test {

RunResult run(const std::vector<std::string>& argv)
{
    // The child's output goes to a file in this scratch folder and is read back after it exits.
    kelvane::test::TempDir scratch("kelvane-run");
    const fs::path out_file = scratch / "output";

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // File actions run in order: fd 1 is opened on the output file first, then duplicated onto fd
    // 2, so both streams share one file and offset.
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);

    // posix_spawnp wants a null-terminated array of char*; the pointers refer to argv's strings,
    // which outlive the call.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    RunResult result;
    pid_t pid;
    // posix_spawnp searches PATH for args[0]; a nonzero return means no child started, and status
    // stays -1.
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        result.output = "could not start " + argv[0];
        return result;
    }
    int status = 0;
    // Retries when a signal interrupts the wait.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    // A child killed by a signal also gives -1, the same as one that never started.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.output = read_text(out_file);
    return result;
}

// Standard base64 with the + and / alphabet and = padding: full 3-byte groups become four
// characters, and a tail of one or two bytes gets two or one padding signs, e.g. "M" gives "TQ==".
std::string base64(std::string_view bytes)
{
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8)
            | static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (bytes.size() - i == 1) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (bytes.size() - i == 2) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Turns a failed tool run into an exception carrying its combined output.
static void must(const RunResult& r, std::string_view what)
{
    if (r.status != 0)
        throw std::runtime_error(std::string(what) + " failed: " + r.output);
}

MinisignKey MinisignKey::generate(const fs::path& folder)
{
    fs::create_directories(folder);
    MinisignKey key;
    key.public_file = folder / "test.pub";
    key.secret_file = folder / "test.key";
    // -W makes a key without a password, so signing needs no input.
    must(run({ "minisign", "-G", "-W", "-p", key.public_file.string(), "-s", key.secret_file.string() }), "minisign -G");
    std::istringstream lines(read_text(key.public_file));
    // The first line of the .pub file is its comment; the second read keeps the key line.
    std::getline(lines, key.public_key);
    std::getline(lines, key.public_key);
    return key;
}

std::string MinisignKey::sign(const fs::path& file, bool legacy, std::string_view trusted_comment) const
{
    // minisign writes the signature beside the file; it is read back and removed, so the signed
    // file's folder gains nothing.
    const fs::path sig = file.string() + ".minisig";
    std::vector<std::string> argv { "minisign", "-S", "-s", secret_file.string(), "-m", file.string(), "-x", sig.string(),
        "-t", std::string(trusted_comment) };
    // -l goes right after -S, giving the legacy form.
    if (legacy)
        argv.insert(argv.begin() + 2, "-l");
    must(run(argv), "minisign -S");
    std::string text = read_text(sig);
    fs::remove(sig);
    return text;
}

bool minisign_accepts(const MinisignKey& key, const fs::path& file, std::string_view signature_file)
{
    kelvane::test::TempDir scratch("kelvane-minisig");
    const fs::path sig = scratch / "checked.minisig";
    kelvane::test::write_text(sig, signature_file);
    // -H makes the tool refuse a signature that is not prehashed; exit status 0 is acceptance.
    return run({ "minisign", "-V", "-H", "-q", "-p", key.public_file.string(), "-x", sig.string(), "-m", file.string() })
               .status
        == 0;
}

TreeSpec client_files_tree()
{
    TreeSpec tree;
    tree.files = {
        // Sizes around the 128 KiB block: a fragment only, whole blocks only, blocks and a tail, empty.
        { "usr/lib/kelvane-launcher/DepotDownloader.exe", filler(300000, 1) },
        { "usr/lib/kelvane-launcher/Kelvane.Client.dll", filler(131072, 2) },
        { "usr/lib/kelvane-launcher/KelvanePatcher.exe", filler(5000, 3) },
        // A run of zeros that mksquashfs stores as sparse blocks.
        { "usr/lib/kelvane-launcher/discord_partner_sdk.dll", filler(100000, 4) + std::string(400000, '\0') + filler(7, 5) },
        { "usr/lib/kelvane-launcher/discord_krisp.dll", "" },
    };
    return tree;
}

TreeSpec complete_client_files_tree()
{
    TreeSpec tree = client_files_tree();
    // Only discord_krisp.dll is empty in the base tree, so it alone gets text naming its path.
    for (auto& [path, content] : tree.files)
        if (content.empty())
            content = "client file " + path;
    return tree;
}

std::string make_squashfs(const fs::path& work, const TreeSpec& tree, std::string_view compressor)
{
    const fs::path root = work / "tree";
    const fs::path image = work / "image.sqfs";
    // The tree and image names are fixed, so leftovers from an earlier call in the same work
    // folder go first.
    fs::remove_all(root);
    fs::remove(image);
    fs::create_directories(root);
    for (const auto& [rel, content] : tree.files)
        kelvane::test::write_text(root / rel, content);
    for (const auto& [rel, target] : tree.symlinks) {
        // Symlinks need their parent folders made; targets are kept as given, relative or
        // absolute, and need not exist.
        fs::create_directories((root / rel).parent_path());
        fs::create_symlink(target, root / rel);
    }
    // -all-root and -no-xattrs keep the build host's owners and attributes out of the image; each
    // pseudo definition gets its own -p.
    std::vector<std::string> argv { "mksquashfs", root.string(), image.string(), "-noappend", "-quiet", "-no-progress",
        "-all-root", "-no-xattrs", "-comp", std::string(compressor) };
    for (const auto& p : tree.pseudo) {
        argv.push_back("-p");
        argv.push_back(p);
    }
    must(run(argv), "mksquashfs");
    std::string bytes = read_text(image);
    // Both scratch outputs are removed, leaving the work folder as it was.
    fs::remove_all(root);
    fs::remove(image);
    return bytes;
}

void write_appimage(const fs::path& file, std::string_view image, std::uint64_t image_offset, const std::vector<Decoy>& decoys)
{
    // The stub must be non-empty and fit before image_offset, since it is padded, never cut.
    std::string bytes = read_text("/usr/bin/true");
    if (bytes.empty() || bytes.size() > image_offset)
        throw std::runtime_error("no usable executable stub");
    bytes.resize(image_offset, '\0');
    for (const auto& d : decoys) {
        // A minimal superblock: magic at 0, major and minor at 28 and 30, bytes_used at 40, each
        // written little-endian by put; other fields stay zero.
        std::string super(96, '\0');
        super.replace(0, 4, "hsqs");
        auto put = [&](size_t at, std::uint64_t v, int width) {
            for (int i = 0; i < width; ++i)
                super[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
        };
        put(28, d.major, 2);
        put(30, d.minor, 2);
        put(40, d.bytes_used, 8);
        // A decoy must end by image_offset: replacing past the string's end grows the stub and
        // moves the image, and an offset beyond it throws.
        bytes.replace(d.offset, super.size(), super);
    }
    bytes.append(image);
    kelvane::test::write_text(file, bytes);
    // Adds the owner's execute bit to whatever permissions the write left.
    fs::permissions(file, fs::perms::owner_exec, fs::perm_options::add);
}

std::map<std::string, std::string> folder_content(const fs::path& folder)
{
    std::map<std::string, std::string> out;
    std::error_code ec;
    // The error_code overloads stop quietly, so a missing or unreadable folder yields an empty map
    // instead of throwing.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        out[it->path().filename().string()]
            = it->is_regular_file() && !it->is_symlink() ? read_text(it->path()) : "<not a file>";
    return out;
}

std::string filler(std::size_t size, unsigned seed)
{
    static constexpr std::string_view kWords[] = { "kelvane ", "quarrion ", "patcher ", "depot ", "client ", "music ",
        "launcher ", "archive ", "0x1f ", "\n" };
    std::string out;
    out.reserve(size + 16);
    // A linear congruential state derived from seed, so equal seeds give equal text.
    std::uint32_t state = seed * 2654435761u + 1;
    while (out.size() < size) {
        state = state * 1664525u + 1013904223u;
        // High bits choose a word; when the low byte is below 8, one step in 32, the state's
        // decimal digits follow and break up repeats.
        out += kWords[(state >> 16) % std::size(kWords)];
        if ((state & 0xff) < 8)
            out += std::to_string(state);
    }
    // The last word can overshoot, hence the reserve slack; resize trims to exactly size bytes.
    out.resize(size);
    return out;
}

} // namespace kelvane::payload::test
