#pragma once
// The official launcher's AppImage: proving it is the file the project signed, and taking the
// client files and music tracks out of the SquashFS image inside it. Both calls block; run them
// off the main thread.
#include "kelvane/payload/payload_error.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace kelvane::payload {

class SignatureCheck;

// Proof that an AppImage passed the signature check. Only the check can make one. It keeps the
// very file it hashed open, so a path swapped afterwards is harmless, and notes that file's
// identity. The extraction refuses a file whose identity is no longer the noted one, before it
// starts and again before each file it takes out gets its name, so a file rewritten in place after
// the check is never extracted. The identity is the device, inode, size and modification time,
// and the change time unless the file has lost its last link: the change time is the kernel's, so
// a writer that puts the modification time back is still seen (one that wrote through a new hard
// link too), but it also moves when the path is swapped (the file loses its last link), which
// must not count. Both times step with the kernel's clock tick; a rewrite within one tick of the
// download's own last write would go unseen. Move-only.
class VerifiedAppImage {
public:
    VerifiedAppImage(VerifiedAppImage&& other) noexcept;
    VerifiedAppImage& operator=(VerifiedAppImage&& other) noexcept;
    VerifiedAppImage(const VerifiedAppImage&) = delete;
    VerifiedAppImage& operator=(const VerifiedAppImage&) = delete;
    ~VerifiedAppImage();

    const std::filesystem::path& path() const { return path_; }
    // The open, read-only descriptor of the verified file; owned by this object.
    int fd() const { return fd_; }
    // Whether the open file is still the one that was verified; else the error text.
    tl::expected<void, std::string> unchanged() const;

    // What the check notes of the file it hashed.
    struct Identity {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t size = -1;
        std::int64_t modified_s = 0, modified_ns = 0;
        std::int64_t changed_s = 0, changed_ns = 0;
        std::uint64_t links = 0;
        // Whether `later` can still hold the same bytes as this.
        bool same_content(const Identity& later) const;
    };
    static constexpr std::string_view kChangedText
        = "the official launcher changed on disk after its signature was checked";

private:
    friend class SignatureCheck;
    VerifiedAppImage(std::filesystem::path path, int fd)
        : path_(std::move(path))
        , fd_(fd)
    {
    }

    std::filesystem::path path_;
    int fd_ = -1;
    Identity identity_;
};

// `signature` is the manifest's base64 text of a whole minisign signature file. Checks it against
// the built-in key of the official launcher (official_key.hpp; a test build may replace it through
// test_seams.hpp). The file is hashed as a stream.
tl::expected<VerifiedAppImage, PayloadError> verify_official_launcher_signature(
    const std::filesystem::path& appimage, std::string_view signature);

// Same check against a given public key (base64 of the 42 key bytes). For tests and the
// benchmark driver only; the product always uses the built-in key above.
tl::expected<VerifiedAppImage, PayloadError> verify_official_launcher_signature(
    const std::filesystem::path& appimage, std::string_view signature, std::string_view public_key);

// The names an extraction left in each folder, each once: the client files in their fixed
// order, the tracks sorted.
struct ExtractedNames {
    std::vector<std::string> payload;
    std::vector<std::string> music;
};

// Writes the five client files into `payload_dir` and the .mp3 tracks into `music_dir` (both
// created with their parents) and answers how many files it wrote, or a ready error text.
// Only regular files are written; links and other node kinds in the image are skipped. A later
// track of the same name replaces the earlier one and counts again. When it succeeds, `names`
// (if given) holds the names now in the two folders.
tl::expected<std::uint64_t, std::string> extract_official_payload(const VerifiedAppImage& appimage,
    const std::filesystem::path& payload_dir, const std::filesystem::path& music_dir, ExtractedNames* names = nullptr);

// Byte offset of the SquashFS 4.0 image inside the AppImage open on `fd`, found in the fixed
// search window; or the error text.
tl::expected<std::uint64_t, std::string> locate_squashfs(int fd);

// The client file names, in their fixed order, that are not in `written`.
std::vector<std::string> missing_payload_names(const std::vector<std::string>& written);

// A track's file name on disk: every U+00DF becomes a colon.
std::string track_file_name(std::string_view name);

} // namespace kelvane::payload
