#pragma once
// A small zip writer for the archives no tool writes: zstd entries, hostile names, flags,
// damaged checksums, chosen external attributes, ZIP64 records, hand-made compressed data.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::game::testing {

struct RawEntry {
    std::string name; // the bytes as stored
    std::string data; // the content
    // 0 stored, 8 deflate (zlib) and 93 zstd are compressed here; any method with `payload`.
    std::uint16_t method = 0;
    std::optional<std::string> payload; // compressed bytes written as they are
    std::optional<std::uint32_t> crc; // default: CRC-32 of `data`
    std::optional<std::uint64_t> uncompressed_size; // default: data.size()
    std::uint16_t flags = 0;
    std::uint16_t made_by = 0x031e; // Unix, version 3.0
    std::uint32_t external = 0;
    std::string central_extra; // extra fields of the central header, already encoded
};

struct ZipOptions {
    bool zip64 = false; // ZIP64 end records and size/offset fields in every central header
};

std::string make_zip(const std::vector<RawEntry>& entries, ZipOptions options = {});
void write_bytes(const std::filesystem::path& file, std::string_view bytes);

std::string deflate_raw(std::string_view data, int level = 6, int strategy = 0);
std::string inflate_raw_zlib(std::string_view compressed, bool* ok);
std::string zstd_compress(std::string_view data);
std::uint32_t crc32_of(std::string_view data);

// Hand-made deflate streams: one final block with the fixed codes, so a test controls every
// length and distance, including Deflate64's length code 285 and distance codes 30 and 31.
struct Token {
    int literal = -1; // a byte, or -1 for a match
    unsigned length = 0;
    unsigned distance = 0;
};
std::string fixed_block_stream(const std::vector<Token>& tokens, bool deflate64);
// What the tokens decode to.
std::string apply_tokens(const std::vector<Token>& tokens);

// LSB-first bit writer for the deflate tests.
class BitWriter {
public:
    void put(std::uint32_t value, unsigned bits);
    // A Huffman code, written most significant bit first.
    void put_code(std::uint32_t code, unsigned bits);
    void align();
    std::string finish();

private:
    std::string out_;
    std::uint64_t acc_ = 0;
    unsigned n_ = 0;
};

} // namespace kelvane::game::testing
