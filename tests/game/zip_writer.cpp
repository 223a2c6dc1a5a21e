/*
 * Builds byte-exact zip archives and deflate streams for tests. make_zip walks the entries once,
 * appending each local header and payload to one buffer and each central header to another, then
 * joins the two and appends the end records; offsets come from buffer sizes, so entry order is
 * file order. Payloads come from deflate_raw, zstd_compress or the entry itself, and crc32_of
 * fills default checksums. BitWriter packs bits least significant first; fixed_block_stream drives
 * it to emit one fixed-code deflate block from tokens, and apply_tokens gives the bytes those
 * tokens decode to, so a decoder's output can be compared.
 */
#include "zip_writer.hpp"

#include <fstream>
#include <stdexcept>
#include <zlib.h>
#include <zstd.h>

namespace kelvane::game::testing {
namespace {

// Zip fields are little-endian: 0x1234 appends 0x34 then 0x12, and put32 and put64 build on this,
// low half first.
void put16(std::string& s, std::uint16_t v)
{
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& s, std::uint32_t v)
{
    put16(s, static_cast<std::uint16_t>(v & 0xffff));
    put16(s, static_cast<std::uint16_t>(v >> 16));
}
void put64(std::string& s, std::uint64_t v)
{
    put32(s, static_cast<std::uint32_t>(v));
    put32(s, static_cast<std::uint32_t>(v >> 32));
}

} // namespace

std::uint32_t crc32_of(std::string_view data)
{
    return static_cast<std::uint32_t>(::crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

std::string deflate_raw(std::string_view data, int level, int strategy)
{
    z_stream zs {};
    // Negative window bits make zlib write raw deflate with no zlib header or Adler-32 trailer,
    // which is what zip method 8 stores; 8 is the memory level.
    if (::deflateInit2(&zs, level, Z_DEFLATED, -MAX_WBITS, 8, strategy) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // deflateBound bounds the output for the whole input, so the single Z_FINISH call below must
    // finish the stream; any other result throws after deflateEnd has freed the stream.
    std::string out(::deflateBound(&zs, data.size()) + 16, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int r = ::deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    ::deflateEnd(&zs);
    if (r != Z_STREAM_END)
        throw std::runtime_error("deflate");
    return out;
}

std::string inflate_raw_zlib(std::string_view compressed, bool* ok)
{
    z_stream zs {};
    ::inflateInit2(&zs, -MAX_WBITS);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    zs.avail_in = static_cast<uInt>(compressed.size());
    std::string out;
    char buf[65536];
    int r;
    // Inflates through a 64 KiB buffer until inflate stops returning Z_OK; only Z_STREAM_END sets
    // ok, while running out of input or bad data ends the loop early and keeps the bytes produced
    // so far.
    do {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        r = ::inflate(&zs, Z_NO_FLUSH);
        out.append(buf, sizeof buf - zs.avail_out);
    } while (r == Z_OK);
    ::inflateEnd(&zs);
    *ok = r == Z_STREAM_END;
    return out;
}

std::string zstd_compress(std::string_view data)
{
    // ZSTD_compressBound is the worst case, so one call at level 3 fits, and the string is cut to
    // the real size.
    std::string out(::ZSTD_compressBound(data.size()), '\0');
    std::size_t n = ::ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
    if (ZSTD_isError(n))
        throw std::runtime_error("zstd");
    out.resize(n);
    return out;
}

std::string make_zip(const std::vector<RawEntry>& entries, ZipOptions options)
{
    std::string body;
    std::string central;
    for (const RawEntry& e : entries) {
        // A given payload wins over the method, so any method number can carry hand-made bytes;
        // otherwise 0 stores data, 8 deflates it and 93 compresses it with zstd.
        std::string payload;
        if (e.payload)
            payload = *e.payload;
        else if (e.method == 0)
            payload = e.data;
        else if (e.method == 8)
            payload = deflate_raw(e.data);
        else if (e.method == 93)
            payload = zstd_compress(e.data);
        else
            throw std::runtime_error("make_zip: no payload for the method");
        // The defaults come from data, not from payload, so setting crc or uncompressed_size gives
        // a header that disagrees with the content.
        const std::uint32_t crc = e.crc.value_or(crc32_of(e.data));
        const std::uint64_t usize = e.uncompressed_size.value_or(e.data.size());
        const std::uint64_t offset = body.size();

        std::string local_extra;
        // The ZIP64 extra field in the local header holds 16 bytes: the uncompressed size, then
        // the compressed size, 8 bytes each.
        if (options.zip64) {
            put16(local_extra, 0x0001);
            put16(local_extra, 16);
            put64(local_extra, usize);
            put64(local_extra, payload.size());
        }
        put32(body, 0x04034b50);
        put16(body, options.zip64 ? 45 : 20);
        put16(body, e.flags);
        put16(body, e.method);
        put16(body, 0);
        put16(body, 0x21);
        put32(body, crc);
        // Under zip64 both 32-bit sizes are all ones, which sends a reader to the extra field for
        // the real values.
        put32(body, options.zip64 ? 0xffffffff : static_cast<std::uint32_t>(payload.size()));
        put32(body, options.zip64 ? 0xffffffff : static_cast<std::uint32_t>(usize));
        put16(body, static_cast<std::uint16_t>(e.name.size()));
        put16(body, static_cast<std::uint16_t>(local_extra.size()));
        body += e.name;
        body += local_extra;
        body += payload;

        std::string extra;
        // The central ZIP64 field holds 24 bytes: both sizes and the local header's offset; the
        // entry's own central_extra follows it unchanged.
        if (options.zip64) {
            put16(extra, 0x0001);
            put16(extra, 24);
            put64(extra, usize);
            put64(extra, payload.size());
            put64(extra, offset);
        }
        extra += e.central_extra;
        put32(central, 0x02014b50);
        put16(central, e.made_by);
        put16(central, options.zip64 ? 45 : 20);
        put16(central, e.flags);
        put16(central, e.method);
        put16(central, 0);
        put16(central, 0x21);
        put32(central, crc);
        put32(central, options.zip64 ? 0xffffffff : static_cast<std::uint32_t>(payload.size()));
        put32(central, options.zip64 ? 0xffffffff : static_cast<std::uint32_t>(usize));
        put16(central, static_cast<std::uint16_t>(e.name.size()));
        put16(central, static_cast<std::uint16_t>(extra.size()));
        // Comment length, disk number and internal attributes are all 0.
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put32(central, e.external);
        put32(central, options.zip64 ? 0xffffffff : static_cast<std::uint32_t>(offset));
        central += e.name;
        central += extra;
    }
    std::string out = body;
    // The central directory starts right after the last payload; one stored entry named "a"
    // holding "hi" gives a 30-byte header, 1 name byte and 2 data bytes, so cd_offset is 33.
    const std::uint64_t cd_offset = out.size();
    out += central;
    if (options.zip64) {
        const std::uint64_t z64_offset = out.size();
        put32(out, 0x06064b50);
        // 44 counts the bytes after this size field: 2 + 2 + 4 + 4 + 8 + 8 + 8 + 8.
        put64(out, 44);
        put16(out, 45);
        put16(out, 45);
        put32(out, 0);
        put32(out, 0);
        put64(out, entries.size());
        put64(out, entries.size());
        put64(out, central.size());
        put64(out, cd_offset);
        // The locator that follows the record points back at z64_offset and gives one disk.
        put32(out, 0x07064b50);
        put32(out, 0);
        put64(out, z64_offset);
        put32(out, 1);
    }
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    // Under zip64 the classic end record's counts, size and offset are all ones, so readers take
    // them from the ZIP64 record.
    put16(out, options.zip64 ? 0xffff : static_cast<std::uint16_t>(entries.size()));
    put16(out, options.zip64 ? 0xffff : static_cast<std::uint16_t>(entries.size()));
    put32(out, options.zip64 ? 0xffffffff : static_cast<std::uint32_t>(central.size()));
    put32(out, options.zip64 ? 0xffffffff : static_cast<std::uint32_t>(cd_offset));
    put16(out, 0);
    return out;
}

void write_bytes(const std::filesystem::path& file, std::string_view bytes)
{
    // An existing file is truncated; the stream state is checked once after the write, so failing
    // to open and failing to write both throw with the path.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("write_bytes: " + file.string());
}

void BitWriter::put(std::uint32_t value, unsigned bits)
{
    // Masks value to its low `bits` bits and puts them above the n_ pending bits, then flushes
    // whole bytes, so n_ stays below 8 and up to 32 bits fit the 64-bit accumulator; put(1, 1)
    // then put(1, 2) leaves acc_ 0b011 with n_ 3.
    acc_ |= std::uint64_t(value & ((std::uint64_t(1) << bits) - 1)) << n_;
    n_ += bits;
    while (n_ >= 8) {
        out_.push_back(static_cast<char>(acc_ & 0xff));
        acc_ >>= 8;
        n_ -= 8;
    }
}

void BitWriter::put_code(std::uint32_t code, unsigned bits)
{
    // Reverses the low `bits` bits so that put's order emits the code most significant bit first:
    // 0b110 over 3 bits becomes 0b011.
    std::uint32_t rev = 0;
    for (unsigned i = 0; i < bits; ++i)
        rev |= ((code >> i) & 1) << (bits - 1 - i);
    put(rev, bits);
}

void BitWriter::align()
{
    // With n_ 3, five zero bits complete the byte.
    if (n_ % 8)
        put(0, 8 - n_ % 8);
}

std::string BitWriter::finish()
{
    align();
    return out_;
}

namespace {

void put_litlen(BitWriter& w, unsigned sym)
{
    // The fixed literal/length code of RFC 1951, each range starting at its first code; 'A' (65)
    // becomes 0x71 over 8 bits.
    if (sym < 144)
        w.put_code(0x30 + sym, 8);
    else if (sym < 256)
        w.put_code(0x190 + (sym - 144), 9);
    else if (sym < 280)
        w.put_code(sym - 256, 7);
    else
        w.put_code(0xc0 + (sym - 280), 8);
}

// Length symbols 257 to 285 by index: the base length and the count of extra bits.
constexpr unsigned kLengthBase[29] = { 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67,
    83, 99, 115, 131, 163, 195, 227, 258 };
constexpr unsigned kLengthExtra[29] = { 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5,
    5, 5, 0 };
// Distance codes 0 to 31; codes 30 and 31 reach past 32768 and exist only in Deflate64.
constexpr unsigned kDistBase[32] = { 1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513, 769,
    1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153 };
constexpr unsigned kDistExtra[32] = { 0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11,
    11, 12, 12, 13, 13, 14, 14 };

} // namespace

// Lengths must be at least 3 and distances at least 1; each match writes its length symbol and
// extra bits, then its distance code and extra bits, and symbol 256 ends the block.
std::string fixed_block_stream(const std::vector<Token>& tokens, bool deflate64)
{
    BitWriter w;
    w.put(1, 1); // final
    w.put(1, 2); // fixed codes
    for (const Token& t : tokens) {
        if (t.literal >= 0) {
            put_litlen(w, static_cast<unsigned>(t.literal));
            continue;
        }
        // Deflate64's symbol 285 takes 16 extra bits holding the length minus 3.
        if (deflate64 && t.length > 257) {
            put_litlen(w, 285);
            w.put(t.length - 3, 16);
        } else {
            // Takes the highest code whose base does not pass the length: 20 stops at index 12
            // (base 19), giving symbol 269 and 1 in 2 extra bits.
            unsigned code = 28;
            while (code > 0 && kLengthBase[code] > t.length)
                --code;
            if (deflate64 && code == 28)
                code = 27; // 285 means something else here; 284 reaches 258
            put_litlen(w, 257 + code);
            w.put(t.length - kLengthBase[code], kLengthExtra[code]);
        }
        // The same search for distances: 100 stops at code 13 (base 97) and writes 3 in 6 extra
        // bits; fixed distance codes are 5 bits.
        unsigned dcode = 31;
        while (kDistBase[dcode] > t.distance)
            --dcode;
        w.put_code(dcode, 5);
        w.put(t.distance - kDistBase[dcode], kDistExtra[dcode]);
    }
    put_litlen(w, 256);
    return w.finish();
}

std::string apply_tokens(const std::vector<Token>& tokens)
{
    std::string out;
    for (const Token& t : tokens) {
        if (t.literal >= 0) {
            out.push_back(static_cast<char>(t.literal));
            continue;
        }
        // The copy goes one byte at a time, so a match may overlap its own output: literal 'a'
        // then length 4, distance 1 gives "aaaaa". A distance must not pass the bytes produced so
        // far.
        std::size_t from = out.size() - t.distance;
        for (unsigned i = 0; i < t.length; ++i)
            out.push_back(out[from + i]);
    }
    return out;
}

} // namespace kelvane::game::testing
