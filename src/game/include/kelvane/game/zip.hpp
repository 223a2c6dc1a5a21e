#pragma once
// Our zip reader: end of central directory (with ZIP64), the central directory, local headers,
// and one streaming decoder per entry for the methods the game archive uses: stored, deflate
// (zlib), Deflate64 (our inflater), bzip2 (libbz2), lzma and xz (liblzma) and zstd (libzstd).
// The archive is read through positioned reads; nothing holds more than a fixed buffer of it, so
// memory does not grow with the archive's size (only the entry list grows with the entry count).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace kelvane::game {

struct ZipError {
    enum class Kind {
        Io, // the system refused a read; os_code holds the error number
        Format, // the container is damaged or not a zip archive
        Unsupported, // valid but not readable here: encryption, method, split archive
        Data, // the compressed data is damaged
        Checksum, // the CRC-32 of the data does not match
        Oversize, // the data runs past the size the central directory announces
    };
    Kind kind = Kind::Format;
    int os_code = 0;
    std::string message;

    // The system's text with the error number for Io, else the message.
    std::string text() const;
};

template <class T>
using ZipResult = tl::expected<T, ZipError>;

// Random access to the archive's bytes. One thread at a time.
class ZipSource {
public:
    virtual ~ZipSource() = default;
    virtual std::uint64_t size() const = 0;
    // Up to `n` bytes at `offset`; fewer only at the end of the source.
    virtual ZipResult<std::size_t> read_at(std::uint64_t offset, std::uint8_t* buf, std::size_t n) = 0;
};

class FileSource final : public ZipSource {
public:
    // Fails with the system's error (Kind::Io).
    static ZipResult<std::unique_ptr<FileSource>> open(const std::filesystem::path& file);
    ~FileSource() override;
    std::uint64_t size() const override { return size_; }
    ZipResult<std::size_t> read_at(std::uint64_t offset, std::uint8_t* buf, std::size_t n) override;

private:
    FileSource(int fd, std::uint64_t size)
        : fd_(fd)
        , size_(size)
    {
    }
    int fd_;
    std::uint64_t size_;
};

class MemorySource final : public ZipSource {
public:
    explicit MemorySource(std::span<const std::uint8_t> bytes)
        : bytes_(bytes)
    {
    }
    std::uint64_t size() const override { return bytes_.size(); }
    ZipResult<std::size_t> read_at(std::uint64_t offset, std::uint8_t* buf, std::size_t n) override;

private:
    std::span<const std::uint8_t> bytes_;
};

namespace zip_method {
inline constexpr std::uint16_t kStored = 0;
inline constexpr std::uint16_t kDeflate = 8;
inline constexpr std::uint16_t kDeflate64 = 9;
inline constexpr std::uint16_t kBzip2 = 12;
inline constexpr std::uint16_t kLzma = 14;
inline constexpr std::uint16_t kZstd = 93;
inline constexpr std::uint16_t kXz = 95;
} // namespace zip_method

bool zip_method_supported(std::uint16_t method);

struct ZipEntry {
    // The stored name as text (UTF-8), by the first rule that applies:
    //  1. the entry's UTF-8 flag is set: the bytes as they are;
    //  2. an Info-ZIP Unicode Path field whose checksum matches the stored name: that field;
    //  3. made on Unix and the bytes are valid UTF-8: the bytes as they are (Unix tools write the
    //     locale's UTF-8 without setting the flag);
    //  4. otherwise code page 437, the format's original encoding.
    // ASCII passes through every rule unchanged.
    std::string name;
    std::uint16_t version_made_by = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t local_header_offset = 0;
    std::uint32_t external_attributes = 0;

    // The name ends with a slash or a backslash.
    bool is_directory() const;
    // Traditional or strong encryption flag.
    bool is_encrypted() const;
    // Permission bits from the external attributes and the system that made the entry: the high
    // 16 bits for Unix; 040775 / 0100664 (limited to 0555 when read-only) for MS-DOS; none for
    // other systems, for attributes 0, and for Unix attributes whose mode half is empty.
    std::optional<std::uint32_t> permission_bits() const;
};

// Reads the end record and every central-directory header, in their order.
ZipResult<std::vector<ZipEntry>> read_central_directory(ZipSource& source);

// One entry's content, decompressed, with its CRC-32 and size checked as it streams.
class ZipEntryReader {
public:
    virtual ~ZipEntryReader() = default;
    // Bytes placed in `out` (at most `n`, which must be > 0); 0 at the end, once the CRC-32 and
    // the size matched. Errors: Io, Data, Checksum, Oversize.
    virtual ZipResult<std::size_t> read(std::uint8_t* out, std::size_t n) = 0;
};

// Reads the entry's local header, refuses encryption and unknown methods and sets up the
// decoder. The source must outlive the reader.
ZipResult<std::unique_ptr<ZipEntryReader>> open_zip_entry(ZipSource& source, const ZipEntry& entry);

} // namespace kelvane::game
