// Minisign verification of the official launcher's AppImage.
#include "kelvane/core/text.hpp"
#include "kelvane/payload/official_launcher.hpp"
#include "seams.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvane::payload {

VerifiedAppImage::VerifiedAppImage(VerifiedAppImage&& other) noexcept
    : path_(std::move(other.path_))
    , fd_(std::exchange(other.fd_, -1))
    , identity_(other.identity_)
{
}

// The self-check matters: without it, a self-move would close the descriptor and then take -1 from
// itself. Otherwise the descriptor this object held is closed before the other's is taken, and the
// other is left with -1.
VerifiedAppImage& VerifiedAppImage::operator=(VerifiedAppImage&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
        identity_ = other.identity_;
    }
    return *this;
}

// Closes only a descriptor that was actually opened; a failed open or a moved-from object holds -1
// and closes nothing.
VerifiedAppImage::~VerifiedAppImage()
{
    if (fd_ >= 0)
        ::close(fd_);
}

namespace {

    // Snapshot of the open file: device, inode, size, modification and change times, and link
    // count. Returns nullopt when fstat fails, leaving errno for the caller to turn into text.
    std::optional<VerifiedAppImage::Identity> identity_of(int fd)
    {
        struct stat st { };
        if (::fstat(fd, &st) != 0)
            return std::nullopt;
        return VerifiedAppImage::Identity { static_cast<std::uint64_t>(st.st_dev),
            static_cast<std::uint64_t>(st.st_ino), static_cast<std::int64_t>(st.st_size), st.st_mtim.tv_sec,
            st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec, static_cast<std::uint64_t>(st.st_nlink) };
    }

} // namespace

// Two cases follow from the link rule. Links 1 then 0 with a new change time still count as the
// same content. Links 1 then 2 with a new change time do not.
bool VerifiedAppImage::Identity::same_content(const Identity& later) const
{
    if (device != later.device || inode != later.inode || size != later.size || modified_s != later.modified_s
        || modified_ns != later.modified_ns)
        return false;
    // Losing its last name moves the change time of a file that no path reaches any more: the path
    // was swapped while our descriptor kept the checked file. A new name moves it too, but the file
    // can be rewritten through that name, so every other change of the link count counts.
    if (links != 0 && later.links == 0)
        return true;
    return changed_s == later.changed_s && changed_ns == later.changed_ns;
}

// Takes a fresh snapshot through the same descriptor, not the path, and compares it with the one
// taken before hashing. An fstat failure gives the OS error text; any difference gives
// kChangedText.
tl::expected<void, std::string> VerifiedAppImage::unchanged() const
{
    auto now = identity_of(fd_);
    if (!now)
        return tl::unexpected(os_error_text(errno));
    if (!identity_.same_content(*now))
        return tl::unexpected(std::string(kChangedText));
    return {};
}

namespace {

    constexpr std::string_view kTrustedCommentPrefix = "trusted comment: ";
    // Key id bytes shared by public keys and signatures; the two must match byte for byte.
    constexpr size_t kKeyIdBytes = 8;
    // Large enough to keep the hash at disk speed, small enough to stay far below a few MiB.
    constexpr size_t kHashChunk = 256 * 1024;

    struct PublicKey {
        std::array<unsigned char, kKeyIdBytes> key_id;
        std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key;
    };

    struct Signature {
        bool prehashed; // "ED"; the legacy "Ed" signs the whole file
        std::array<unsigned char, kKeyIdBytes> key_id;
        std::array<unsigned char, crypto_sign_BYTES> signature;
        std::string trusted_comment;
        std::array<unsigned char, crypto_sign_BYTES> global_signature;
    };

    // Strict standard base64 with padding; the whole text must be consumed.
    std::optional<std::string> decode_base64(std::string_view text)
    {
        // Every 4 base64 characters decode to at most 3 bytes, and 3 more bytes are slack. For 8
        // characters the buffer is 9 bytes and at most 6 are used. With nothing ignored, the end
        // check rejects text that libsodium stopped short of.
        std::string out(text.size() / 4 * 3 + 3, '\0');
        size_t length = 0;
        const char* end = nullptr;
        if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL)
                != 0
            || end != text.data() + text.size())
            return std::nullopt;
        out.resize(length);
        return out;
    }

    std::optional<PublicKey> decode_public_key(std::string_view text)
    {
        const auto bytes = decode_base64(text);
        // The key must be exactly "Ed", the 8-byte id, then the Ed25519 public key: 2 + 8 + 32 =
        // 42 bytes.
        if (!bytes || bytes->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES || bytes->compare(0, 2, "Ed") != 0)
            return std::nullopt;
        PublicKey key;
        std::memcpy(key.key_id.data(), bytes->data() + 2, kKeyIdBytes);
        std::memcpy(key.key.data(), bytes->data() + 2 + kKeyIdBytes, key.key.size());
        return key;
    }

    // Four lines, each ended by a line feed; a carriage return before it is dropped.
    std::optional<Signature> decode_signature_file(std::string_view text)
    {
        // Fewer than four lines gives nullopt. A last line without its line feed is still
        // accepted, and anything after the fourth line is ignored. The first line, the untrusted
        // comment, is read but never checked.
        std::array<std::string_view, 4> lines;
        for (auto& line : lines) {
            if (text.empty())
                return std::nullopt;
            const size_t lf = text.find('\n');
            line = text.substr(0, lf);
            text = lf == std::string_view::npos ? std::string_view {} : text.substr(lf + 1);
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
        }

        const auto body = decode_base64(lines[1]);
        // The algorithm tag, id and Ed25519 signature: 2 + 8 + 64 = 74 bytes exactly.
        if (!body || body->size() != 2 + kKeyIdBytes + crypto_sign_BYTES)
            return std::nullopt;
        Signature sig;
        if (body->compare(0, 2, "ED") == 0)
            sig.prehashed = true;
        else if (body->compare(0, 2, "Ed") == 0)
            sig.prehashed = false;
        else
            return std::nullopt;
        std::memcpy(sig.key_id.data(), body->data() + 2, kKeyIdBytes);
        std::memcpy(sig.signature.data(), body->data() + 2 + kKeyIdBytes, crypto_sign_BYTES);

        if (!lines[2].starts_with(kTrustedCommentPrefix))
            return std::nullopt;
        sig.trusted_comment = std::string(lines[2].substr(kTrustedCommentPrefix.size()));

        const auto global = decode_base64(lines[3]);
        if (!global || global->size() != crypto_sign_BYTES)
            return std::nullopt;
        std::memcpy(sig.global_signature.data(), global->data(), crypto_sign_BYTES);
        return sig;
    }

    // Retries only on EINTR. It returns the byte count, 0 at end of file, or -1 with errno left
    // for the caller.
    ssize_t read_retrying(int fd, void* buffer, size_t size)
    {
        for (;;) {
            const ssize_t n = ::read(fd, buffer, size);
            if (n >= 0 || errno != EINTR)
                return n;
        }
    }

} // namespace

// The only maker of VerifiedAppImage.
class SignatureCheck {
public:
    // The order of checks fixes which error wins. Broken or non-UTF-8 signature text and a
    // malformed signature file are both reported as a mismatch. A bad built-in key gets its own
    // message. Only after these is the file opened and hashed.
    static tl::expected<VerifiedAppImage, PayloadError> run(
        const std::filesystem::path& appimage, std::string_view signature_text, std::string_view public_key_text)
    {
        if (sodium_init() < 0)
            return tl::unexpected(PayloadError::message("the signature library could not start"));

        // The signature arrives as base64 of the whole signature file, trimmed before decoding.
        const auto signature_file = decode_base64(trim_unicode(signature_text));
        if (!signature_file || !is_valid_utf8(*signature_file))
            return tl::unexpected(PayloadError::signature_mismatch());

        const auto key = decode_public_key(public_key_text);
        if (!key)
            return tl::unexpected(PayloadError::message("our copy of their public key is not valid"));

        const auto sig = decode_signature_file(*signature_file);
        if (!sig)
            return tl::unexpected(PayloadError::signature_mismatch());

        // The whole file is hashed before any verdict, so an unreadable file always reads as
        // an I/O error whatever the signature holds.
        VerifiedAppImage file(appimage, ::open(appimage.c_str(), O_RDONLY | O_CLOEXEC));
        if (file.fd_ < 0)
            return tl::unexpected(PayloadError::message(os_error_text(errno)));
        ::posix_fadvise(file.fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
        // This snapshot becomes the baseline for the check after hashing and for every later
        // unchanged() call on the returned object.
        auto identity = identity_of(file.fd_);
        if (!identity)
            return tl::unexpected(PayloadError::message(os_error_text(errno)));
        file.identity_ = *identity;

        crypto_generichash_blake2b_state state;
        // Unkeyed BLAKE2b with its largest digest of 64 bytes, the prehash that an "ED" signature
        // signs.
        crypto_generichash_blake2b_init(&state, nullptr, 0, crypto_generichash_blake2b_BYTES_MAX);
        const auto chunk = std::make_unique<unsigned char[]>(kHashChunk);
        for (;;) {
            const ssize_t n = read_retrying(file.fd_, chunk.get(), kHashChunk);
            if (n < 0)
                return tl::unexpected(PayloadError::message(os_error_text(errno)));
            if (n == 0)
                break;
            crypto_generichash_blake2b_update(&state, chunk.get(), static_cast<unsigned long long>(n));
        }
        std::array<unsigned char, crypto_generichash_blake2b_BYTES_MAX> digest;
        crypto_generichash_blake2b_final(&state, digest.data(), digest.size());
        // A file written to while it was hashed has no one content the verdict could be about.
        if (auto after = identity_of(file.fd_); !after || !file.identity_.same_content(*after))
            return tl::unexpected(
                PayloadError::message("the official launcher changed on disk while its signature was checked"));

        // The signature's key id must be the key's. Legacy "Ed" signatures are parsed but always
        // refused here. The signature is checked over the 64-byte digest, not over the file.
        if (sig->key_id != key->key_id || !sig->prehashed
            || crypto_sign_verify_detached(sig->signature.data(), digest.data(), digest.size(), key->key.data()) != 0)
            return tl::unexpected(PayloadError::signature_mismatch());

        // The global signature covers the 64 signature bytes followed by the trusted comment text.
        // This ties the comment to this one file signature.
        std::string global_message(reinterpret_cast<const char*>(sig->signature.data()), sig->signature.size());
        global_message += sig->trusted_comment;
        if (crypto_sign_verify_detached(sig->global_signature.data(),
                reinterpret_cast<const unsigned char*>(global_message.data()), global_message.size(), key->key.data())
            != 0)
            return tl::unexpected(PayloadError::signature_mismatch());

        // Returned with its descriptor still open, so later unchanged() calls compare against the
        // very file that was hashed.
        return file;
    }
};

tl::expected<VerifiedAppImage, PayloadError> verify_official_launcher_signature(
    const std::filesystem::path& appimage, std::string_view signature)
{
    // detail::official_key() is the built-in key in release builds and the key set through the
    // test seam in test builds.
    return SignatureCheck::run(appimage, signature, detail::official_key());
}

tl::expected<VerifiedAppImage, PayloadError> verify_official_launcher_signature(
    const std::filesystem::path& appimage, std::string_view signature, std::string_view public_key)
{
    // Uses the caller's key in place of the official one.
    return SignatureCheck::run(appimage, signature, public_key);
}

} // namespace kelvane::payload
