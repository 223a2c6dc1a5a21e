/*
 * Reads zip archives from a random-access ZipSource. read_central_directory finds the end record,
 * or its ZIP64 form, and walks the central directory through a buffered RegionReader, turning each
 * header into a ZipEntry with its sizes, offset and a UTF-8 name. open_zip_entry then checks the
 * entry's local header and picks a Decoder for its method: stored, the Inflater for Deflate64, or
 * a StreamDecoder over zlib, bzip2, liblzma or zstd. It wraps that decoder in an EntryReader,
 * which holds the output to the announced size and CRC-32. Every offset is checked against the
 * source size before it is read, and failures come back as ZipError kinds.
 */
#include "kelvane/game/zip.hpp"

#include "kelvane/core/text.hpp"
#include "kelvane/game/inflate.hpp"

#include <algorithm>
#include <bzlib.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

namespace kelvane::game {
namespace {

// Record signatures and fixed sizes for the end record, the ZIP64 locator, the ZIP64 end record,
// central headers and local headers, all read little-endian.
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
// The end record's comment length is a 16-bit field, so the end record starts within the last 22 +
// 65535 bytes of the archive.
constexpr std::size_t kMaxComment = 0xffff;

// A dictionary or window larger than this is refused: no sane writer needs more, and a hostile
// header must not make us allocate gigabytes.
constexpr std::uint64_t kDecoderMemoryLimit = std::uint64_t(1) << 30;
// A window log of 30 is a 2^30-byte window, the same 1 GiB bound kDecoderMemoryLimit sets for
// liblzma.
constexpr int kZstdWindowLogMax = 30;

// 256 KiB, the most CompressedInput buffers at a time; a smaller entry gets a buffer of its own
// size.
constexpr std::size_t kInputChunk = std::size_t(256) << 10;

// Fields are assembled byte by byte, so neither alignment nor host byte order matters.
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}
std::uint64_t le64(const std::uint8_t* p) { return std::uint64_t(le32(p)) | (std::uint64_t(le32(p + 4)) << 32); }

tl::unexpected<ZipError> error(ZipError::Kind kind, std::string message)
{
    return tl::unexpected(ZipError { kind, 0, std::move(message) });
}
tl::unexpected<ZipError> format_error(std::string message) { return error(ZipError::Kind::Format, std::move(message)); }
tl::unexpected<ZipError> data_error(std::string message) { return error(ZipError::Kind::Data, std::move(message)); }
// An OS failure carries only its errno and no message; ZipError::text turns the errno into words.
tl::unexpected<ZipError> os_error(int code) { return tl::unexpected(ZipError { ZipError::Kind::Io, code, {} }); }

// Reads exactly n bytes or fails: a short read means the archive is cut.
ZipResult<void> read_exact(ZipSource& src, std::uint64_t offset, std::uint8_t* buf, std::size_t n, const char* what)
{
    while (n) {
        auto r = src.read_at(offset, buf, n);
        if (!r)
            return tl::unexpected(r.error());
        // A read of 0 bytes before all n arrived means the source ended first. `what` names the
        // record in the message, as in "the archive ends inside the local header".
        if (*r == 0)
            return format_error(std::string("the archive ends inside the ") + what);
        offset += *r;
        buf += *r;
        n -= *r;
    }
    return {};
}

// The code points for bytes 0x80 to 0xFF, indexed by the byte minus 0x80.
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC,
    0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2,
    0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310,
    0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C,
    0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF,
    0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2,
    0x25A0, 0x00A0,
};

// Bytes below 0x80 pass through unchanged. Every other byte becomes its table code point written
// as UTF-8: two bytes below U+0800, otherwise three, since each table value fits in 16 bits.
std::string cp437_to_utf8(std::string_view raw)
{
    std::string out;
    out.reserve(raw.size() * 2);
    for (unsigned char c : raw) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        char16_t u = kCp437High[c - 0x80];
        // For example, code point 0x00E9 gives 0xC3 0xA9, and code point 0x2591 gives 0xE2 0x96
        // 0x91.
        if (u < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (u >> 6)));
            out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xE0 | (u >> 12)));
            out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
        }
    }
    return out;
}

// Accepts strict UTF-8 only. A lead byte sets the number of continuation bytes n (1 to 3) and its
// payload bits, and each continuation byte must match 10xxxxxx and adds six more bits. A stray
// continuation byte or a lead byte of 0xF8 or above fails.
bool valid_utf8(std::string_view s)
{
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t n;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The whole sequence, bytes i through i+n, must lie inside the string. With a size of 2
        // and a three-byte lead at 0, the test 0 + 2 >= 2 fails.
        if (i + n >= s.size())
            return false;
        for (std::size_t k = 1; k <= n; ++k) {
            auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF
            || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

// Sequential reads over one region of the source through a fixed buffer.
class RegionReader {
public:
    // Hands out the region in order and refills the 64 KiB buffer only when it is spent. The many
    // small reads of the central directory therefore cost one source read per 64 KiB.
    RegionReader(ZipSource& src, std::uint64_t offset, std::uint64_t length)
        : src_(src)
        , pos_(offset)
        , left_(length)
        , buf_(std::size_t(64) << 10)
    {
    }

    ZipResult<void> read(std::uint8_t* dst, std::size_t n)
    {
        while (n) {
            if (bpos_ == blen_) {
                // Asking for more than the region holds is a format error: a header whose name,
                // extra or comment runs past cd_size.
                if (left_ == 0)
                    return format_error("the central directory is cut short");
                // The last refill takes only what remains of the region and never reads past it.
                std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, buf_.size()));
                if (auto r = read_exact(src_, pos_, buf_.data(), want, "central directory"); !r)
                    return r;
                pos_ += want;
                left_ -= want;
                bpos_ = 0;
                blen_ = want;
            }
            std::size_t k = std::min(n, blen_ - bpos_);
            std::memcpy(dst, buf_.data() + bpos_, k);
            bpos_ += k;
            dst += k;
            n -= k;
        }
        return {};
    }

private:
    ZipSource& src_;
    std::uint64_t pos_;
    std::uint64_t left_;
    std::vector<std::uint8_t> buf_;
    std::size_t bpos_ = 0;
    std::size_t blen_ = 0;
};

// Entry count, size and offset of the central directory, taken from the end record or, when a
// locator is found, from the ZIP64 end record.
struct EndRecord {
    std::uint64_t entries = 0;
    std::uint64_t cd_size = 0;
    std::uint64_t cd_offset = 0;
    // Where the central directory must end: the first end record.
    std::uint64_t cd_limit = 0;
};

ZipResult<EndRecord> read_end_record(ZipSource& src)
{
    const std::uint64_t size = src.size();
    if (size < kEndSize)
        return format_error("not a zip archive: no end of central directory record");
    const std::size_t tail_len = static_cast<std::size_t>(std::min<std::uint64_t>(size, kEndSize + kMaxComment));
    const std::uint64_t tail_start = size - tail_len;
    std::vector<std::uint8_t> tail(tail_len);
    if (auto r = read_exact(src, tail_start, tail.data(), tail_len, "end record"); !r)
        return tl::unexpected(r.error());

    // The record whose comment ends exactly at the end of the file; failing that, the last one
    // whose comment fits (some tools leave bytes after the comment).
    std::optional<std::size_t> found;
    std::optional<std::size_t> fitting;
    // pos starts at the last place a 22-byte record fits and counts down to 0, and the first exact
    // match wins. `fitting` keeps the first match met, which is the last record in the file whose
    // comment still fits. Example: for a 1000-byte file with a record at 978 and no comment, 978 +
    // 22 + 0 = 1000, so that record is found.
    for (std::size_t pos = tail_len - kEndSize + 1; pos-- > 0;) {
        if (le32(&tail[pos]) != kEndSignature)
            continue;
        std::size_t comment = le16(&tail[pos + 20]);
        if (pos + kEndSize + comment == tail_len) {
            found = pos;
            break;
        }
        if (!fitting && pos + kEndSize + comment <= tail_len)
            fitting = pos;
    }
    if (!found)
        found = fitting;
    if (!found)
        return format_error("not a zip archive: no end of central directory record");

    const std::uint8_t* e = &tail[*found];
    // end_offset is absolute in the source. The 16- and 32-bit fields below stand unless a ZIP64
    // end record replaces them.
    const std::uint64_t end_offset = tail_start + *found;
    std::uint32_t disk = le16(e + 4);
    std::uint32_t cd_disk = le16(e + 6);
    std::uint64_t disk_entries = le16(e + 8);
    EndRecord rec;
    rec.entries = le16(e + 10);
    rec.cd_size = le32(e + 12);
    rec.cd_offset = le32(e + 16);
    rec.cd_limit = end_offset;

    // A ZIP64 locator, 20 bytes long, sits directly before the end record; it is looked for only
    // when there is room for one.
    if (end_offset >= kZip64LocatorSize) {
        std::uint8_t loc[kZip64LocatorSize];
        if (auto r = read_exact(src, end_offset - kZip64LocatorSize, loc, sizeof loc, "ZIP64 locator"); !r)
            return tl::unexpected(r.error());
        if (le32(loc) == kZip64LocatorSignature) {
            std::uint64_t z64_offset = le64(loc + 8);
            std::uint32_t disks = le32(loc + 16);
            // The locator's disk number must be 0 and its disk count at most 1.
            if (le32(loc + 4) != 0 || disks > 1)
                return error(ZipError::Kind::Unsupported, "split archives are not supported");
            // The ZIP64 end record must lie wholly before the locator. With the locator at 1000
            // and the record at 960, 1000 - 960 = 40 < 56, which fails.
            if (z64_offset > end_offset - kZip64LocatorSize
                || end_offset - kZip64LocatorSize - z64_offset < kZip64EndSize)
                return format_error("the ZIP64 end of central directory record lies outside the archive");
            std::uint8_t z[kZip64EndSize];
            if (auto r = read_exact(src, z64_offset, z, sizeof z, "ZIP64 end record"); !r)
                return tl::unexpected(r.error());
            if (le32(z) != kZip64EndSignature)
                return format_error("invalid ZIP64 end of central directory record");
            disk = le32(z + 16);
            cd_disk = le32(z + 20);
            disk_entries = le64(z + 24);
            rec.entries = le64(z + 32);
            rec.cd_size = le64(z + 40);
            rec.cd_offset = le64(z + 48);
            // With ZIP64, the central directory must end where the ZIP64 end record starts.
            rec.cd_limit = z64_offset;
        }
    }
    // Only single-disk archives are read: both disk numbers must be 0, and this disk's entry count
    // must equal the total.
    if (disk != 0 || cd_disk != 0 || disk_entries != rec.entries)
        return error(ZipError::Kind::Unsupported, "split archives are not supported");
    // The central directory must fit between its offset and cd_limit. The test is written as a
    // subtraction so that offset + size cannot overflow.
    if (rec.cd_offset > rec.cd_limit || rec.cd_size > rec.cd_limit - rec.cd_offset)
        return format_error("the central directory lies outside the archive");
    // Each central header is at least 46 bytes, so a 460-byte directory holds at most 10 entries.
    // This check also bounds the reserve in read_central_directory by the directory's size.
    if (rec.entries > rec.cd_size / kCentralSize)
        return format_error("the central directory is too small for its entry count");
    return rec;
}

// Points into the extra buffer it was found in, so it stays valid only while that vector is
// unchanged.
struct Extra {
    const std::uint8_t* p;
    std::size_t len;
};

// The data of one extra field, when present and well formed.
std::optional<Extra> find_extra(const std::vector<std::uint8_t>& extra, std::uint16_t id)
{
    // Walks the 4-byte field headers (id, then data length) in order. A field whose length runs
    // past the buffer ends the search with nothing, and trailing bytes too short for a header are
    // ignored.
    std::size_t pos = 0;
    while (pos + 4 <= extra.size()) {
        std::uint16_t hid = le16(&extra[pos]);
        std::size_t hlen = le16(&extra[pos + 2]);
        if (pos + 4 + hlen > extra.size())
            return std::nullopt;
        if (hid == id)
            return Extra { &extra[pos + 4], hlen };
        pos += 4 + hlen;
    }
    return std::nullopt;
}

} // namespace

std::string ZipError::text() const
{
    // Io errors keep only an errno, so their text comes from os_error_text; every other kind
    // carries its own message.
    if (kind != Kind::Io)
        return message;
    return os_error_text(os_code);
}

ZipResult<std::unique_ptr<FileSource>> FileSource::open(const std::filesystem::path& file)
{
    // Opens the file read-only, takes its size once from fstat and refuses a directory with
    // EISDIR.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return os_error(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // errno is saved before close, because close may change it.
        int e = errno;
        ::close(fd);
        return os_error(e);
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return os_error(EISDIR);
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return std::unique_ptr<FileSource>(new FileSource(fd, static_cast<std::uint64_t>(st.st_size)));
}

// The FileSource owns the descriptor it was opened with and closes it here.
FileSource::~FileSource() { ::close(fd_); }

// pread leaves the file offset untouched, so reads at any offset need no seek. An interrupted call
// is retried, and a short or zero count is returned as it is for the caller to judge.
ZipResult<std::size_t> FileSource::read_at(std::uint64_t offset, std::uint8_t* buf, std::size_t n)
{
    for (;;) {
        ssize_t r = ::pread(fd_, buf, n, static_cast<off_t>(offset));
        if (r >= 0)
            return static_cast<std::size_t>(r);
        if (errno != EINTR)
            return os_error(errno);
    }
}

ZipResult<std::size_t> MemorySource::read_at(std::uint64_t offset, std::uint8_t* buf, std::size_t n)
{
    // Past the end this returns 0, which read_exact and CompressedInput report as a cut archive.
    if (offset >= bytes_.size())
        return 0;
    std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, bytes_.size() - offset));
    std::memcpy(buf, bytes_.data() + offset, k);
    return k;
}

// The methods open_zip_entry has a decoder for; any other method is refused as Unsupported before
// any data is read.
bool zip_method_supported(std::uint16_t method)
{
    using namespace zip_method;
    switch (method) {
    case kStored:
    case kDeflate:
    case kDeflate64:
    case kBzip2:
    case kLzma:
    case kZstd:
    case kXz: return true;
    default: return false;
    }
}

// A name ending in either '/' or '\\' counts as a directory.
bool ZipEntry::is_directory() const { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }

// Flag bits 0x0001 and 0x0040 both mark an entry as encrypted; open_zip_entry checks the same bits
// in the local header too.
bool ZipEntry::is_encrypted() const { return (flags & 0x0001) || (flags & 0x0040); }

// Gives no mode when the attributes are 0 or the host byte is neither 3 nor 0. For host 3 the mode
// is the high 16 bits: 0x81A40000 gives 0x81A4, which is 0100644.
std::optional<std::uint32_t> ZipEntry::permission_bits() const
{
    if (external_attributes == 0)
        return std::nullopt;
    switch (version_made_by >> 8) {
    case 3: {
        std::uint32_t mode = external_attributes >> 16;
        // Only DOS attributes in the low half: a mode of 0 would lock the owner out of the file.
        if (mode == 0)
            return std::nullopt;
        return mode;
    }
    case 0: {
        // Attribute bit 0x10 selects directory mode 040775, otherwise regular-file mode 0100664.
        // Bit 0x01 then keeps only the read and execute bits of either.
        std::uint32_t bits = (external_attributes & 0x10) ? 040775 : 0100664;
        if (external_attributes & 0x01)
            bits &= 0555;
        return bits;
    }
    default: return std::nullopt;
    }
}

// Returns the entries in directory order. Local headers are not read here, so sizes and offsets
// are as the central directory states them; open_zip_entry checks them later.
ZipResult<std::vector<ZipEntry>> read_central_directory(ZipSource& source)
{
    auto rec = read_end_record(source);
    if (!rec)
        return tl::unexpected(rec.error());
    std::vector<ZipEntry> entries;
    entries.reserve(static_cast<std::size_t>(rec->entries));
    RegionReader in(source, rec->cd_offset, rec->cd_size);
    // The header, name and extra buffers are reused from one entry to the next.
    std::uint8_t h[kCentralSize];
    std::string raw;
    std::vector<std::uint8_t> extra;
    for (std::uint64_t i = 0; i < rec->entries; ++i) {
        if (auto r = in.read(h, sizeof h); !r)
            return tl::unexpected(r.error());
        if (le32(h) != kCentralSignature)
            return format_error("invalid central directory header signature at entry " + std::to_string(i));
        ZipEntry e;
        e.version_made_by = le16(h + 4);
        e.flags = le16(h + 8);
        e.method = le16(h + 10);
        e.crc32 = le32(h + 16);
        e.compressed_size = le32(h + 20);
        e.uncompressed_size = le32(h + 24);
        std::size_t name_len = le16(h + 28);
        std::size_t extra_len = le16(h + 30);
        std::size_t comment_len = le16(h + 32);
        std::uint32_t disk_start = le16(h + 34);
        e.external_attributes = le32(h + 38);
        e.local_header_offset = le32(h + 42);

        raw.resize(name_len);
        extra.resize(extra_len);
        if (auto r = in.read(reinterpret_cast<std::uint8_t*>(raw.data()), name_len); !r)
            return tl::unexpected(r.error());
        if (auto r = in.read(extra.data(), extra_len); !r)
            return tl::unexpected(r.error());
        // The comment is read and dropped in 256-byte pieces so that the reader stays in step with
        // the next header.
        std::uint8_t skip[256];
        while (comment_len) {
            std::size_t k = std::min(comment_len, sizeof skip);
            if (auto r = in.read(skip, k); !r)
                return tl::unexpected(r.error());
            comment_len -= k;
        }

        // Each field at its all-ones value is taken from the ZIP64 extra field, in the fixed order
        // uncompressed size, compressed size, local header offset, disk start. A value is present
        // there only when its own field overflowed.
        if (e.uncompressed_size == 0xffffffff || e.compressed_size == 0xffffffff || e.local_header_offset == 0xffffffff
            || disk_start == 0xffff) {
            auto z = find_extra(extra, 0x0001);
            std::size_t pos = 0;
            // Reads the next 8 bytes, and fails when the extra field is missing or too short. With
            // only the offset at 0xffffffff, the first 8 bytes are the offset.
            auto take64 = [&](std::uint64_t& field) {
                if (!z || pos + 8 > z->len)
                    return false;
                field = le64(z->p + pos);
                pos += 8;
                return true;
            };
            bool ok = true;
            if (e.uncompressed_size == 0xffffffff)
                ok = ok && take64(e.uncompressed_size);
            if (e.compressed_size == 0xffffffff)
                ok = ok && take64(e.compressed_size);
            if (e.local_header_offset == 0xffffffff)
                ok = ok && take64(e.local_header_offset);
            // The disk start takes 4 bytes in the extra field, not 8.
            if (ok && disk_start == 0xffff) {
                ok = z && pos + 4 <= z->len;
                if (ok)
                    disk_start = le32(z->p + pos);
            }
            if (!ok)
                return format_error("invalid ZIP64 extra field at entry " + std::to_string(i));
        }
        if (disk_start != 0)
            return error(ZipError::Kind::Unsupported, "split archives are not supported");

        // With flag bit 0x0800 set, the raw name is taken as it is.
        if (e.flags & 0x0800) {
            e.name = raw;
        } else if (auto u = find_extra(extra, 0x7075);
                   u && u->len >= 5 && u->p[0] == 1
                   && le32(u->p + 1) == ::crc32(0, reinterpret_cast<const Bytef*>(raw.data()), static_cast<uInt>(raw.size()))) {
            // The 0x7075 field is used only when its first byte is 1 and its CRC-32 matches the
            // raw name, so a field that no longer matches the name is ignored. The name follows
            // those 5 bytes.
            e.name.assign(reinterpret_cast<const char*>(u->p + 5), u->len - 5);
        } else if ((e.version_made_by >> 8) == 3 && valid_utf8(raw)) {
            // Unix tools (Info-ZIP among them) store the locale's UTF-8 names without the flag.
            e.name = raw;
        } else {
            // Otherwise every byte of 0x80 or above is mapped through the 128-entry table.
            e.name = cp437_to_utf8(raw);
        }
        entries.push_back(std::move(e));
    }
    return entries;
}

namespace {

// The compressed bytes of one entry, read through a buffer no larger than the entry.
class CompressedInput {
public:
    // Reads only within offset to offset + length, so a decoder never sees bytes that follow the
    // entry.
    CompressedInput(ZipSource& src, std::uint64_t offset, std::uint64_t length)
        : src_(src)
        , pos_(offset)
        , left_(length)
    {
    }

    bool at_end() const { return left_ == 0; }

    // The next bytes of the entry; empty once all were handed out.
    ZipResult<std::span<const std::uint8_t>> next()
    {
        // The buffer is sized once, on the first call, to the entry's remaining bytes capped at
        // 256 KiB but at least 1. A 1000-byte entry gets 1000 bytes and an empty entry gets 1.
        if (buf_.empty())
            buf_.resize(static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(left_, kInputChunk))));
        auto r = read_into(buf_.data(), buf_.size());
        if (!r)
            return tl::unexpected(r.error());
        return std::span<const std::uint8_t>(buf_.data(), *r);
    }

    // Reads straight into the caller's memory, at most what is left of the entry. It returns 0
    // only once the entry is spent; a source that ends earlier is a format error.
    ZipResult<std::size_t> read_into(std::uint8_t* dst, std::size_t cap)
    {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, cap));
        if (want == 0)
            return 0;
        auto r = src_.read_at(pos_, dst, want);
        if (!r)
            return r;
        if (*r == 0)
            return format_error("the archive ends inside an entry's data");
        pos_ += *r;
        left_ -= *r;
        return *r;
    }

private:
    ZipSource& src_;
    std::uint64_t pos_;
    std::uint64_t left_;
    std::vector<std::uint8_t> buf_;
};

// Produces an entry's uncompressed bytes; 0 marks the end of the compressed stream.
class Decoder {
public:
    virtual ~Decoder() = default;
    // May return fewer bytes than n; it returns 0 only at the end of the stream.
    virtual ZipResult<std::size_t> read(std::uint8_t* out, std::size_t n) = 0;
};

// Used both by StreamDecoder's own check and for LZMA_BUF_ERROR, so a cut stream reads the same
// for every method.
constexpr const char* kCutShort = "unexpected end of compressed data";

// Stored entries: the entry's bytes are its data, read straight into the caller's buffer.
class StoredDecoder final : public Decoder {
public:
    explicit StoredDecoder(CompressedInput in)
        : in_(std::move(in))
    {
    }
    // Size and CRC checks are left to EntryReader.
    ZipResult<std::size_t> read(std::uint8_t* out, std::size_t n) override { return in_.read_into(out, n); }

private:
    CompressedInput in_;
};

class Deflate64Decoder final : public Decoder {
public:
    // inflater_ reads from source_, so source_ is declared first and is therefore built first.
    explicit Deflate64Decoder(CompressedInput in)
        : source_(std::move(in))
        , inflater_(InflateMode::Deflate64, source_)
    {
    }
    ZipResult<std::size_t> read(std::uint8_t* out, std::size_t n) override
    {
        auto r = inflater_.read(out, n);
        if (r)
            return *r;
        // When the inflater failed because its input failed, the ZipError saved by Source is
        // returned, so an I/O error or a cut archive is not reported as bad data.
        if (r.error().input_failed)
            return tl::unexpected(source_.failure);
        return data_error(r.error().message);
    }

private:
    struct Source final : InflateInput {
        explicit Source(CompressedInput in)
            : in(std::move(in))
        {
        }
        // Adapts CompressedInput to InflateInput: it gives the bytes read, 0 at the entry's end,
        // and -1 on failure, keeping the error in `failure`.
        std::ptrdiff_t read(std::uint8_t* buf, std::size_t cap) override
        {
            auto r = in.read_into(buf, cap);
            if (!r) {
                failure = r.error();
                return -1;
            }
            return static_cast<std::ptrdiff_t>(*r);
        }
        CompressedInput in;
        ZipError failure;
    };
    Source source_;
    Inflater inflater_;
};

// What one call into a decompression library came to.
enum class Step { Going, Ended };

// The loop shared by the library-backed decoders. A codec wraps one library's stream: start(in)
// sets the library up, set_output() points it at the caller's buffer, set_input() hands it the
// next chunk once input_spent(), step(source_done) runs the library once and produced() counts
// what it wrote. The loop returns as soon as something was produced or the stream ended. Unless
// the library reports a stream that stops early itself (kReportsCutShort), the loop does: all
// input spent and nothing produced.
template <class Codec>
class StreamDecoder final : public Decoder {
public:
    template <class... Args>
    explicit StreamDecoder(CompressedInput in, Args&&... args)
        : in_(std::move(in))
        , codec_(std::forward<Args>(args)...)
    {
    }
    // Must be called once before read; start_stream_decoder does so.
    ZipResult<void> start() { return codec_.start(in_); }

    ZipResult<std::size_t> read(std::uint8_t* out, std::size_t n) override
    {
        // After the end, further reads return 0 without calling the library again.
        if (ended_)
            return 0;
        codec_.set_output(out, n);
        for (;;) {
            // A new chunk is fetched only once the last one is spent, and never past the end of
            // the entry.
            if (codec_.input_spent() && !in_.at_end()) {
                auto chunk = in_.next();
                if (!chunk)
                    return tl::unexpected(chunk.error());
                codec_.set_input(*chunk);
            }
            // step is told whether all of the entry's input has been fetched; LzmaCodec and
            // ZstdCodec use this to tell when the stream ends.
            auto step = codec_.step(in_.at_end());
            if (!step)
                return tl::unexpected(step.error());
            std::size_t produced = codec_.produced();
            if (*step == Step::Ended) {
                ended_ = true;
                return produced;
            }
            if (produced)
                return produced;
            // For example, a deflate stream cut in the middle spends its input with the entry at
            // its end and produces nothing. That is reported as a data error instead of looping
            // for ever.
            if (!Codec::kReportsCutShort && codec_.input_spent() && in_.at_end())
                return data_error(kCutShort);
        }
    }

private:
    CompressedInput in_;
    Codec codec_;
    bool ended_ = false;
};

// Builds a decoder around `Codec` (constructed from `args`) and starts its library.
template <class Codec, class... Args>
ZipResult<std::unique_ptr<Decoder>> start_stream_decoder(CompressedInput in, Args&&... args)
{
    auto decoder = std::make_unique<StreamDecoder<Codec>>(std::move(in), std::forward<Args>(args)...);
    if (auto r = decoder->start(); !r)
        return tl::unexpected(r.error());
    return std::unique_ptr<Decoder>(std::move(decoder));
}

class ZlibCodec {
public:
    static constexpr bool kReportsCutShort = false;
    ~ZlibCodec()
    {
        if (ready_)
            ::inflateEnd(&zs_);
    }
    // Negative window bits select raw deflate, with no zlib header or trailer, which is how zip
    // stores it.
    ZipResult<void> start(CompressedInput&)
    {
        if (::inflateInit2(&zs_, -MAX_WBITS) != Z_OK)
            return data_error("could not start the deflate decoder");
        ready_ = true;
        return {};
    }
    void set_output(std::uint8_t* out, std::size_t n)
    {
        // avail_out is an unsigned int, so one call produces at most 2^30 bytes; the caller gets a
        // shorter count and calls again.
        n_ = std::min<std::size_t>(n, 1u << 30);
        zs_.next_out = out;
        zs_.avail_out = static_cast<uInt>(n_);
    }
    bool input_spent() const { return zs_.avail_in == 0; }
    void set_input(std::span<const std::uint8_t> chunk)
    {
        zs_.next_in = const_cast<Bytef*>(chunk.data());
        zs_.avail_in = static_cast<uInt>(chunk.size());
    }
    ZipResult<Step> step(bool)
    {
        // Z_BUF_ERROR only means no progress was possible with this input and output; the loop
        // then fetches more input or reports the cut.
        int r = ::inflate(&zs_, Z_NO_FLUSH);
        if (r == Z_STREAM_END)
            return Step::Ended;
        if (r != Z_OK && r != Z_BUF_ERROR)
            return data_error(zs_.msg ? zs_.msg : "invalid deflate data");
        return Step::Going;
    }
    std::size_t produced() const { return n_ - zs_.avail_out; }

private:
    z_stream zs_ {};
    std::size_t n_ = 0;
    bool ready_ = false;
};

class Bzip2Codec {
public:
    static constexpr bool kReportsCutShort = false;
    ~Bzip2Codec()
    {
        if (ready_)
            ::BZ2_bzDecompressEnd(&bz_);
    }
    ZipResult<void> start(CompressedInput&)
    {
        // The two zeros mean no verbose output and the normal, not small-memory, decompression.
        if (::BZ2_bzDecompressInit(&bz_, 0, 0) != BZ_OK)
            return data_error("could not start the bzip2 decoder");
        ready_ = true;
        return {};
    }
    void set_output(std::uint8_t* out, std::size_t n)
    {
        n_ = std::min<std::size_t>(n, 1u << 30);
        bz_.next_out = reinterpret_cast<char*>(out);
        bz_.avail_out = static_cast<unsigned>(n_);
    }
    bool input_spent() const { return bz_.avail_in == 0; }
    void set_input(std::span<const std::uint8_t> chunk)
    {
        bz_.next_in = const_cast<char*>(reinterpret_cast<const char*>(chunk.data()));
        bz_.avail_in = static_cast<unsigned>(chunk.size());
    }
    ZipResult<Step> step(bool)
    {
        int r = ::BZ2_bzDecompress(&bz_);
        if (r == BZ_STREAM_END)
            return Step::Ended;
        if (r != BZ_OK)
            return data_error(r == BZ_MEM_ERROR ? "out of memory in the bzip2 decoder" : "invalid bzip2 data");
        return Step::Going;
    }
    std::size_t produced() const { return n_ - bz_.avail_out; }

private:
    bz_stream bz_ {};
    std::size_t n_ = 0;
    bool ready_ = false;
};

const char* lzma_error_text(lzma_ret r)
{
    switch (r) {
    case LZMA_MEM_ERROR: return "out of memory in the lzma decoder";
    case LZMA_MEMLIMIT_ERROR: return "the lzma data needs more memory than allowed";
    case LZMA_FORMAT_ERROR: return "invalid xz header";
    case LZMA_OPTIONS_ERROR: return "unsupported lzma options";
    // After LZMA_FINISH, LZMA_BUF_ERROR means the stream stopped before its end.
    case LZMA_BUF_ERROR: return kCutShort;
    default: return "invalid lzma data";
    }
}

// Both liblzma decoders: the xz container (method 95) and raw LZMA1 after zip's small header
// (method 14). liblzma reports a stream that stops early itself (LZMA_BUF_ERROR).
class LzmaCodec {
public:
    static constexpr bool kReportsCutShort = true;
    enum class Format { Xz, Lzma };

    // `uncompressed_size` is the entry's, used by the raw LZMA1 format.
    LzmaCodec(Format format, std::uint64_t uncompressed_size)
        : format_(format)
        , uncompressed_size_(uncompressed_size)
    {
    }
    // ls_ starts as LZMA_STREAM_INIT, so lzma_end is valid here even when start failed.
    ~LzmaCodec() { ::lzma_end(&ls_); }

    ZipResult<void> start(CompressedInput& in) { return format_ == Format::Xz ? start_xz() : start_lzma(in); }

    void set_output(std::uint8_t* out, std::size_t n)
    {
        n_ = n;
        ls_.next_out = out;
        ls_.avail_out = n;
    }
    bool input_spent() const { return ls_.avail_in == 0; }
    void set_input(std::span<const std::uint8_t> chunk)
    {
        ls_.next_in = chunk.data();
        ls_.avail_in = chunk.size();
    }
    ZipResult<Step> step(bool source_done)
    {
        // LZMA_FINISH is used once the entry's last chunk is fetched and handed over in full;
        // until then the action is LZMA_RUN.
        lzma_action action = (ls_.avail_in == 0 && source_done) ? LZMA_FINISH : LZMA_RUN;
        lzma_ret r = ::lzma_code(&ls_, action);
        if (r == LZMA_STREAM_END)
            return Step::Ended;
        if (r != LZMA_OK)
            return data_error(lzma_error_text(r));
        return Step::Going;
    }
    std::size_t produced() const { return n_ - ls_.avail_out; }

private:
    ZipResult<void> start_xz()
    {
        // LZMA_CONCATENATED decodes xz streams one after another until the input ends, within the
        // 1 GiB memory limit.
        lzma_ret r = ::lzma_stream_decoder(&ls_, kDecoderMemoryLimit, LZMA_CONCATENATED);
        if (r != LZMA_OK)
            return data_error(lzma_error_text(r));
        return {};
    }

    // Zip's LZMA header: version (2 bytes), properties size (2), then the 5 properties.
    ZipResult<void> start_lzma(CompressedInput& in)
    {
        // The 9 header bytes are taken from the entry's own data, so the decoder starts after
        // them.
        std::uint8_t head[9];
        std::size_t got = 0;
        while (got < sizeof head) {
            auto r = in.read_into(head + got, sizeof head - got);
            if (!r)
                return tl::unexpected(r.error());
            if (*r == 0)
                return data_error("the lzma header is cut short");
            got += *r;
        }
        // Bytes 2 and 3 must give 5 as the properties size; the version in bytes 0 and 1 is not
        // checked.
        if (le16(head + 2) != 5)
            return data_error("invalid lzma header");
        lzma_filter filters[2] = { { LZMA_FILTER_LZMA1, nullptr }, { LZMA_VLI_UNKNOWN, nullptr } };
        // lzma_properties_decode allocates the options, which are freed below on every path past
        // this point.
        if (::lzma_properties_decode(&filters[0], nullptr, head + 4, 5) != LZMA_OK)
            return data_error("invalid lzma properties");
        auto* opt = static_cast<lzma_options_lzma*>(filters[0].options);
        // The size is known from the central directory; the end marker may or may not follow it.
        filters[0].id = LZMA_FILTER_LZMA1EXT;
        opt->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
        // The 64-bit size is split into the two 32-bit halves the options take: 0x100000000 gives
        // a high half of 1 and a low half of 0.
        opt->ext_size_low = static_cast<std::uint32_t>(uncompressed_size_);
        opt->ext_size_high = static_cast<std::uint32_t>(uncompressed_size_ >> 32);
        ZipResult<void> result;
        // Memory use is checked before the decoder is made, so a large dictionary is refused
        // rather than allocated.
        if (::lzma_raw_decoder_memusage(filters) > kDecoderMemoryLimit)
            result = data_error(lzma_error_text(LZMA_MEMLIMIT_ERROR));
        else if (lzma_ret r = ::lzma_raw_decoder(&ls_, filters); r != LZMA_OK)
            result = data_error(lzma_error_text(r));
        std::free(opt);
        return result;
    }

    Format format_;
    std::uint64_t uncompressed_size_;
    lzma_stream ls_ = LZMA_STREAM_INIT;
    std::size_t n_ = 0;
};

// Zstandard frames, any number in a row. The stream ends where the input does, provided the last
// frame is complete.
class ZstdCodec {
public:
    static constexpr bool kReportsCutShort = false;
    // ZSTD_freeDStream accepts a null pointer, so this is valid even when creation failed.
    ~ZstdCodec() { ::ZSTD_freeDStream(ds_); }
    ZipResult<void> start(CompressedInput&)
    {
        ds_ = ::ZSTD_createDStream();
        // Frames that ask for a window larger than 2^30 bytes are refused.
        if (!ds_ || ZSTD_isError(::ZSTD_DCtx_setParameter(ds_, ZSTD_d_windowLogMax, kZstdWindowLogMax)))
            return data_error("could not start the zstd decoder");
        return {};
    }
    void set_output(std::uint8_t* out, std::size_t n) { ob_ = ZSTD_outBuffer { out, n, 0 }; }
    bool input_spent() const { return ib_.pos == ib_.size; }
    void set_input(std::span<const std::uint8_t> chunk) { ib_ = ZSTD_inBuffer { chunk.data(), chunk.size(), 0 }; }
    ZipResult<Step> step(bool source_done)
    {
        const std::size_t in_before = ib_.pos;
        std::size_t r = ::ZSTD_decompressStream(ds_, &ob_, &ib_);
        if (ZSTD_isError(r))
            return data_error(std::string("invalid zstd data: ") + ::ZSTD_getErrorName(r));
        // 0: a frame is complete and flushed; another frame may follow. A call that moved
        // nothing says nothing new.
        if (r == 0)
            frame_done_ = true;
        else if (ib_.pos != in_before || ob_.pos != 0)
            frame_done_ = false;
        // All input spent on complete frames and nothing more to give: the end. With a frame
        // still open, the loop reports the stream cut short.
        if (ob_.pos == 0 && frame_done_ && input_spent() && source_done)
            return Step::Ended;
        return Step::Going;
    }
    // set_output resets ob_.pos to 0 on each read, so this counts only the current call's bytes.
    std::size_t produced() const { return ob_.pos; }

private:
    ZSTD_DStream* ds_ = nullptr;
    ZSTD_inBuffer ib_ { nullptr, 0, 0 };
    ZSTD_outBuffer ob_ { nullptr, 0, 0 };
    bool frame_done_ = false;
};

class EntryReader final : public ZipEntryReader {
public:
    // The expected CRC and size come from the central directory entry.
    EntryReader(std::unique_ptr<Decoder> decoder, const ZipEntry& entry)
        : decoder_(std::move(decoder))
        , expected_crc_(entry.crc32)
        , expected_size_(entry.uncompressed_size)
    {
    }

    ZipResult<std::size_t> read(std::uint8_t* out, std::size_t n) override
    {
        if (done_)
            return 0;
        // Ask for at most one byte more than announced, so a longer stream is caught at once and
        // never written in full.
        std::uint64_t left = expected_size_ - produced_;
        // Adding 1 lets a stream one byte too long show itself, and the UINT64_MAX case avoids
        // wrapping to 0. With 100 bytes announced and 100 produced, room is 1.
        std::uint64_t room = left == UINT64_MAX ? left : left + 1;
        auto r = decoder_->read(out, static_cast<std::size_t>(std::min<std::uint64_t>(n, room)));
        if (!r)
            return r;
        if (*r == 0) {
            // Checked only at the end of the stream: the CRC over every byte handed out, then the
            // count against the announced size.
            if (crc_ != expected_crc_)
                return error(ZipError::Kind::Checksum, "Invalid checksum");
            if (produced_ != expected_size_)
                return data_error("the entry's data is shorter than its announced size");
            // After this, later reads return 0 without calling the decoder.
            done_ = true;
            return 0;
        }
        produced_ += *r;
        // A byte past the announced size is reported as Oversize before it enters the CRC.
        if (produced_ > expected_size_)
            return error(ZipError::Kind::Oversize, "the entry's data runs past its announced size");
        crc_ = static_cast<std::uint32_t>(::crc32_z(crc_, out, *r));
        return *r;
    }

private:
    std::unique_ptr<Decoder> decoder_;
    std::uint32_t expected_crc_;
    std::uint64_t expected_size_;
    std::uint64_t produced_ = 0;
    std::uint32_t crc_ = 0;
    bool done_ = false;
};

} // namespace

// Checks the local header at the entry's offset, refuses encrypted entries and unknown methods,
// finds where the data starts, and returns an EntryReader over the matching decoder. Nothing is
// decompressed here, apart from reading the LZMA header.
ZipResult<std::unique_ptr<ZipEntryReader>> open_zip_entry(ZipSource& source, const ZipEntry& entry)
{
    using namespace zip_method;
    std::uint8_t h[kLocalSize];
    // Written as a subtraction so that offset + 30 cannot overflow.
    if (entry.local_header_offset > source.size() || source.size() - entry.local_header_offset < kLocalSize)
        return format_error("the local header lies outside the archive");
    if (auto r = read_exact(source, entry.local_header_offset, h, sizeof h, "local header"); !r)
        return tl::unexpected(r.error());
    if (le32(h) != kLocalSignature)
        return format_error("invalid local file header signature");
    std::uint16_t local_flags = le16(h + 6);
    // The same two encryption bits are checked in the local flags as well as the central ones.
    if (entry.is_encrypted() || (local_flags & 0x0041))
        return error(ZipError::Kind::Unsupported, "encrypted entries are not supported");
    if (!zip_method_supported(entry.method))
        return error(ZipError::Kind::Unsupported,
            "compression method " + std::to_string(entry.method) + " is not supported");

    // The data starts after the 30-byte header and the local name and extra lengths, which may
    // differ from the central ones. For example, offset 100 with a name of 8 and an extra field of
    // 20 gives 158.
    std::uint64_t data_offset = entry.local_header_offset + kLocalSize + le16(h + 26) + le16(h + 28);
    // The compressed size from the central directory must fit between the data start and the end
    // of the source.
    if (data_offset > source.size() || source.size() - data_offset < entry.compressed_size)
        return format_error("the entry's data lies outside the archive");

    CompressedInput in(source, data_offset, entry.compressed_size);
    ZipResult<std::unique_ptr<Decoder>> decoder;
    switch (entry.method) {
    case kStored: decoder = std::make_unique<StoredDecoder>(std::move(in)); break;
    case kDeflate: decoder = start_stream_decoder<ZlibCodec>(std::move(in)); break;
    case kDeflate64: decoder = std::make_unique<Deflate64Decoder>(std::move(in)); break;
    case kBzip2: decoder = start_stream_decoder<Bzip2Codec>(std::move(in)); break;
    case kLzma:
        decoder = start_stream_decoder<LzmaCodec>(std::move(in), LzmaCodec::Format::Lzma, entry.uncompressed_size);
        break;
    case kXz: decoder = start_stream_decoder<LzmaCodec>(std::move(in), LzmaCodec::Format::Xz, entry.uncompressed_size); break;
    case kZstd: decoder = start_stream_decoder<ZstdCodec>(std::move(in)); break;
    }
    if (!decoder)
        return tl::unexpected(decoder.error());
    return std::unique_ptr<ZipEntryReader>(std::make_unique<EntryReader>(std::move(*decoder), entry));
}

} // namespace kelvane::game
