#pragma once
// Fixtures for the payload tests, made at test time by the real tools: minisign key pairs and
// signatures, SquashFS images from mksquashfs, AppImages built from an executable stub.
#include "kelvane/payload/official_launcher.hpp"
#include "kelvane/test/temp.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::payload::test {

struct RunResult {
    int status = -1; // exit status, -1 when it did not exit normally
    std::string output; // stdout and stderr together
};

// Runs a program by argv (no shell) with stdin from /dev/null, in the test's environment.
RunResult run(const std::vector<std::string>& argv);

std::string base64(std::string_view bytes);

// A passwordless minisign key pair made by `minisign -G -W` in `folder`.
struct MinisignKey {
    std::filesystem::path public_file;
    std::filesystem::path secret_file;
    std::string public_key; // the base64 text of the key (second line of the .pub file)

    static MinisignKey generate(const std::filesystem::path& folder);
    // The text of the .minisig file made by `minisign -S` (`-l` for the legacy form).
    std::string sign(const std::filesystem::path& file, bool legacy = false,
        std::string_view trusted_comment = "timestamp:0\tfile:official.AppImage") const;
};

// `minisign -V -H`: the tool's verdict on `file` with the signature file text, requiring the
// prehashed form as we do.
bool minisign_accepts(const MinisignKey& key, const std::filesystem::path& file, std::string_view signature_file);

// A file-system tree to pack: regular files with content, and pseudo entries for mksquashfs
// (symbolic links, devices, pipes) given in its pseudo-definition syntax.
struct TreeSpec {
    std::vector<std::pair<std::string, std::string>> files; // relative path, content
    std::vector<std::pair<std::string, std::string>> symlinks; // relative path, target
    std::vector<std::string> pseudo; // e.g. "usr/x/pipe.mp3 i 644 0 0 f"
};

// The five client files under the launcher's folder, each with distinct content.
TreeSpec client_files_tree();
// The same five files with none of them empty, as a complete staging holds them.
TreeSpec complete_client_files_tree();

// Packs `tree` with mksquashfs; answers the image bytes.
std::string make_squashfs(const std::filesystem::path& work, const TreeSpec& tree, std::string_view compressor = "gzip");

struct Decoy {
    std::uint64_t offset;
    std::uint16_t major;
    std::uint16_t minor;
    std::uint64_t bytes_used;
};

// An executable stub (a real ELF program) padded with zeros to `image_offset`, with decoy
// superblocks written into the padding, followed by the image.
void write_appimage(const std::filesystem::path& file, std::string_view image, std::uint64_t image_offset,
    const std::vector<Decoy>& decoys = {});

using ::kelvane::test::read_text;

// Entries of a folder, by name, with content; anything but a regular file (a link included) is
// recorded as "<not a file>". A missing folder is empty.
std::map<std::string, std::string> folder_content(const std::filesystem::path& folder);

// Deterministic text of `size` bytes that compresses like real data.
std::string filler(std::size_t size, unsigned seed);

} // namespace kelvane::payload::test
