/*
 * Checks the zip reader and the archive extraction path against independent tools. Each archive is
 * built by 7z, Info-ZIP zip or the test zip writer, unpacked by `extract_game_archive` and by 7z,
 * unzip or bsdtar, and the resulting trees are compared as snapshots. The fixture-free tests feed
 * in-memory archives straight to `read_central_directory` and `open_zip_entry`. They check entry
 * names, refusal of damaged or unsupported input, and size and CRC limits on every decoder.
 * Fixture tests skip unless all four external tools are installed.
 */
#include "fixtures.hpp"
#include "kelvane/core/headless_app.hpp"
#include "kelvane/game/extract.hpp"
#include "kelvane/game/zip.hpp"
#include "zip_writer.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace kelvane;
using namespace kelvane::game;
using namespace kelvane::game::testing;

namespace {

// Shared setup for the tests that shell out to external archivers, with one temporary root per
// test.
class ZipFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // GTEST_SKIP inside SetUp returns from SetUp and skips the test body, so the first missing
        // tool ends the loop.
        for (const char* tool : { "7z", "zip", "unzip", "bsdtar" })
            if (!have_tool(tool))
                GTEST_SKIP() << tool << " is not installed";
    }

    // A tree with text, incompressible data, long runs, far repeats, an empty file and folders.
    fs::path make_source()
    {
        fs::path src = tmp_ / "src";
        // Sizes are 200 KiB of text and 100 KiB of random bytes. The seeds make each run produce
        // the same content, so snapshots from different extractors can be compared.
        kelvane::test::write_text(src / "text.txt", text_bytes(200 << 10, 21));
        kelvane::test::write_text(src / "random.bin", random_bytes(100 << 10, 22));
        kelvane::test::write_text(src / "far.bin", far_and_long_data());
        kelvane::test::write_text(src / "empty.txt", "");
        kelvane::test::write_text(src / "sub/dir/nested.txt", "nested\n");
        // An empty directory has no file to create it, so it only appears in a snapshot if the
        // extractor honours directory entries.
        fs::create_directories(src / "emptydir");
        return src;
    }

    // Creates the destination first, then extracts through the headless app.
    GameResult<ExtractReport> extract(const fs::path& archive, const fs::path& dest)
    {
        fs::create_directories(dest);
        auto r = extract_game_archive(app_, archive, dest);
        // The failure is recorded without aborting, because the result is still returned for the
        // caller's own ASSERT_TRUE.
        if (!r)
            ADD_FAILURE() << r.error().text();
        return r;
    }

    // EXPECT is used rather than ASSERT because gtest's fatal assertions only compile in functions
    // returning void.
    std::vector<ZipEntry> entries_of(const fs::path& archive)
    {
        auto src = FileSource::open(archive);
        EXPECT_TRUE(src);
        auto entries = read_central_directory(**src);
        EXPECT_TRUE(entries) << entries.error().text();
        // On failure an empty list comes back, so callers' loops over entries simply run zero
        // times.
        return entries ? *entries : std::vector<ZipEntry> {};
    }

    // Members are built in declaration order, so `tmp_` exists before `app_` takes its data
    // directory under it.
    kelvane::test::FakeHome home_;
    kelvane::test::TempDir tmp_ { "kelvane-zip" };
    HeadlessApp app_ { tmp_ / "data" };
};

struct ToolMethod {
    const char* name; // 7z's -mm value
    // Zip method number the central directory must record for an archive made with this 7z method.
    std::uint16_t method;
};

// Runs every fixture test once per ToolMethod value.
class ZipToolMethods : public ZipFixture, public ::testing::WithParamInterface<ToolMethod> { };

} // namespace

TEST_P(ZipToolMethods, OutputIsByteIdenticalToIndependentReaders)
{
    const auto [mm, method] = GetParam();
    fs::path src = make_source();
    fs::path archive = tmp_ / "a.zip";
    // 7z runs inside the source tree and adds ".", so stored names are relative and match the
    // snapshot keys.
    ASSERT_EQ(run_tool({ "7z", "a", "-tzip", std::string("-mm=") + mm, archive.string(), "." }, src), 0);
    for (const auto& e : entries_of(archive)) {
        // Only the text file is checked, since it is large and compressible enough that 7z applies
        // the requested method to it.
        if (e.name == "text.txt") {
            EXPECT_EQ(e.method, method) << "7z did not use the method under test";
        }
    }

    ASSERT_TRUE(extract(archive, tmp_ / "ours")) << "extraction failed";
    ASSERT_EQ(run_tool({ "7z", "x", "-y", "-o" + (tmp_ / "7z").string(), archive.string() }), 0);
    // Three-way agreement: our output must equal both 7z's extraction and the original tree.
    const auto ours = snapshot(tmp_ / "ours");
    EXPECT_EQ(ours, snapshot(tmp_ / "7z"));
    EXPECT_EQ(ours, snapshot(src));
    // Deflate64 gets the extra unzip check, so a bug shared by 7z's decoder and ours cannot pass
    // unnoticed.
    if (method == zip_method::kDeflate64) {
        // A second, unrelated Deflate64 decoder.
        ASSERT_EQ(run_tool({ "unzip", "-q", "-o", archive.string(), "-d", (tmp_ / "unzip").string() }), 0);
        EXPECT_EQ(ours, snapshot(tmp_ / "unzip"));
    }
}

// The name generator uses the 7z method name as the test suffix, for example
// `Zip7z/ZipToolMethods.OutputIsByteIdenticalToIndependentReaders/LZMA`.
INSTANTIATE_TEST_SUITE_P(Zip7z, ZipToolMethods,
    ::testing::Values(ToolMethod { "Copy", zip_method::kStored }, ToolMethod { "Deflate", zip_method::kDeflate },
        ToolMethod { "Deflate64", zip_method::kDeflate64 }, ToolMethod { "BZip2", zip_method::kBzip2 },
        ToolMethod { "LZMA", zip_method::kLzma }, ToolMethod { "XZ", zip_method::kXz }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ZipFixture, ZstdEntriesMatchBsdtarAnd7z)
{
    // The test writer builds these zstd entries, so the archive does not depend on any tool's zstd
    // encoder.
    const std::vector<RawEntry> entries = {
        { .name = "z/text.txt", .data = text_bytes(300 << 10, 31), .method = zip_method::kZstd },
        { .name = "z/random.bin", .data = random_bytes(70 << 10, 32), .method = zip_method::kZstd },
        { .name = "z/empty", .data = "", .method = zip_method::kZstd },
        // Two frames back to back are one entry's data.
        { .name = "z/frames.txt",
            .data = "first frame|second frame",
            .method = zip_method::kZstd,
            .payload = zstd_compress("first frame|") + zstd_compress("second frame") },
    };
    fs::path archive = tmp_ / "zstd.zip";
    write_bytes(archive, make_zip(entries));
    ASSERT_TRUE(extract(archive, tmp_ / "ours"));
    ASSERT_EQ(run_tool({ "7z", "x", "-y", "-o" + (tmp_ / "7z").string(), archive.string() }), 0);
    // bsdtar's -C changes into the target, so the directory must exist beforehand, unlike 7z's -o.
    fs::create_directories(tmp_ / "bsdtar");
    ASSERT_EQ(run_tool({ "bsdtar", "-xf", archive.string(), "-C", (tmp_ / "bsdtar").string() }), 0);
    const auto ours = snapshot(tmp_ / "ours");
    EXPECT_EQ(ours, snapshot(tmp_ / "7z"));
    EXPECT_EQ(ours, snapshot(tmp_ / "bsdtar"));
    // Snapshot values carry a "file:" prefix before the contents.
    EXPECT_EQ(ours.at("z/frames.txt"), "file:first frame|second frame");
}

TEST_F(ZipFixture, Zip64RecordsAndDataDescriptorsAreFollowed)
{
    fs::path src = make_source();
    // zip -fz: ZIP64 records on small files; -fd: sizes and CRC after the data (flag bit 3).
    for (const std::string tag : { "fz", "fd" }) {
        fs::path archive = tmp_ / (tag + ".zip");
        ASSERT_EQ(run_tool({ "zip", "-q", "-r", "-" + tag, archive.string(), "." }, src), 0);
        if (tag == "fz") {
            const std::string bytes = kelvane::test::read_text(archive);
            // `PK\x06\x06` is the ZIP64 end of central directory record signature. Finding it
            // proves -fz actually produced ZIP64 structures.
            ASSERT_NE(bytes.find(std::string("PK\x06\x06", 4)), std::string::npos) << "zip wrote no ZIP64 end record";
        } else {
            for (const auto& e : entries_of(archive)) {
                // Directory entries carry no data, so only files are required to have general
                // purpose flag bit 3 set.
                if (!e.is_directory()) {
                    EXPECT_TRUE(e.flags & 0x8) << "zip wrote no data descriptor for " << e.name;
                }
            }
        }
        ASSERT_TRUE(extract(archive, tmp_ / tag / "ours")) << tag;
        ASSERT_EQ(run_tool({ "unzip", "-q", "-o", archive.string(), "-d", (tmp_ / tag / "unzip").string() }), 0);
        // unzip is the reference here because both variants come from Info-ZIP's own tools.
        EXPECT_EQ(snapshot(tmp_ / tag / "ours"), snapshot(tmp_ / tag / "unzip")) << tag;
    }

    // Every 32-bit field at its ZIP64 marker: sizes, offsets and counts come from the records.
    fs::path ours64 = tmp_ / "writer64.zip";
    // Two entries, one stored and one deflated, so both data paths must read their sizes from the
    // ZIP64 extra field.
    write_bytes(ours64,
        make_zip({ { .name = "one.txt", .data = "one" },
                     { .name = "two.bin", .data = random_bytes(5000, 3), .method = zip_method::kDeflate } },
            { .zip64 = true }));
    ASSERT_TRUE(extract(ours64, tmp_ / "w64"));
    ASSERT_EQ(run_tool({ "7z", "x", "-y", "-o" + (tmp_ / "w64-7z").string(), ours64.string() }), 0);
    EXPECT_EQ(snapshot(tmp_ / "w64"), snapshot(tmp_ / "w64-7z"));
}

TEST_F(ZipFixture, HandMadeDeflate64WithCode285AndFarDistancesMatchesUnzipAnd7z)
{
    // 7-Zip's encoder never emits length code 285; a hand-made stream does.
    std::vector<Token> tokens;
    // 66000 random literals fill more than the 65536-byte Deflate64 window, so a copy at distance
    // 65536 stays inside written history.
    for (unsigned char c : random_bytes(66000, 41))
        tokens.push_back({ c, 0, 0 });
    // Length 65538 with distance 65536 is the largest copy Deflate64 can encode. Lengths above 258
    // need length code 285 and its 16 extra bits.
    tokens.push_back({ -1, 65538, 65536 });
    // Distance 1 with length 1000 is an overlapping copy that repeats the last byte, so the
    // decoder must copy byte by byte.
    tokens.push_back({ -1, 1000, 1 });
    // Distances 40000 and 49153 fall in distance codes 30 and 31, which exist only in Deflate64.
    // 49153 is the first value of code 31.
    tokens.push_back({ -1, 300, 40000 });
    tokens.push_back({ -1, 258, 49153 });
    const std::string data = apply_tokens(tokens);
    fs::path archive = tmp_ / "d64.zip";
    write_bytes(archive,
        make_zip({ { .name = "d64.bin",
            .data = data,
            .method = zip_method::kDeflate64,
            .payload = fixed_block_stream(tokens, true) } }));
    ASSERT_TRUE(extract(archive, tmp_ / "ours"));
    ASSERT_EQ(run_tool({ "unzip", "-q", "-o", archive.string(), "-d", (tmp_ / "unzip").string() }), 0);
    ASSERT_EQ(run_tool({ "7z", "x", "-y", "-o" + (tmp_ / "7z").string(), archive.string() }), 0);
    const auto ours = snapshot(tmp_ / "ours");
    // Compared as a boolean so a mismatch does not print 66 KB of data.
    EXPECT_TRUE(ours.at("d64.bin") == "file:" + data);
    EXPECT_EQ(ours, snapshot(tmp_ / "unzip"));
    EXPECT_EQ(ours, snapshot(tmp_ / "7z"));
}

TEST_F(ZipFixture, NamesDecodeByFlagUnicodeFieldSystemAndCodePage437)
{
    // Builds an Info-ZIP Unicode Path extra field (tag 0x7075): version 1, the CRC-32 of the raw
    // header name, then the UTF-8 name. A nonzero `crc_delta` spoils the CRC.
    auto unicode_field = [](const std::string& raw, const std::string& utf8, std::uint32_t crc_delta) {
        std::string f;
        auto put16 = [&](std::uint16_t v) { f += static_cast<char>(v & 0xff), f += static_cast<char>(v >> 8); };
        put16(0x7075);
        // The data size covers the version byte, the four CRC bytes and the name.
        put16(static_cast<std::uint16_t>(5 + utf8.size()));
        f += '\x01';
        std::uint32_t crc = crc32_of(raw) + crc_delta;
        for (int i = 0; i < 4; ++i)
            f += static_cast<char>((crc >> (8 * i)) & 0xff);
        return f + utf8;
    };
    struct Case {
        RawEntry entry;
        std::string name;
    };
    const std::string cafe = "caf\xc3\xa9.txt";
    // The high byte of `made_by` is the host system: 0x00 is MS-DOS and 0x03 is Unix. Flag 0x0800
    // is general purpose bit 11, which marks names as UTF-8.
    const Case cases[] = {
        { { .name = cafe, .flags = 0x0800, .made_by = 0x0014 }, cafe }, // flagged UTF-8, even from MS-DOS
        { { .name = cafe, .made_by = 0x031e }, cafe }, // Unix tool, valid UTF-8, no flag
        { { .name = "caf\x82.txt", .made_by = 0x031e }, "caf\xc3\xa9.txt" }, // not UTF-8: CP437 0x82 is é
        { { .name = "caf\xe9.txt", .made_by = 0x0014 }, "caf\xce\x98.txt" }, // MS-DOS: CP437 0xE9 is Θ
        { { .name = cafe, .made_by = 0x0014 }, "caf\xe2\x94\x9c\xe2\x8c\x90.txt" }, // MS-DOS, no flag: CP437
        { { .name = "caf\x82.txt", .made_by = 0x0014, .central_extra = unicode_field("caf\x82.txt", "café-u.txt", 0) },
            "café-u.txt" },
        { { .name = "caf\x82.txt", .made_by = 0x0014, .central_extra = unicode_field("caf\x82.txt", "stale.txt", 1) },
            "caf\xc3\xa9.txt" }, // the field's checksum is for another name: ignored
    };
    std::vector<RawEntry> raw;
    for (const auto& c : cases)
        raw.push_back(c.entry);
    const std::string bytes = make_zip(raw);
    // MemorySource views the bytes without owning them, so `bytes` must outlive `src`.
    MemorySource src({ reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size() });
    auto entries = read_central_directory(src);
    ASSERT_TRUE(entries) << entries.error().text();
    // Entries must come back in central directory order for the index-by-index comparison to hold.
    ASSERT_EQ(entries->size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ((*entries)[i].name, cases[i].name) << "case " << i;

    // And what Info-ZIP's zip writes on this system lands under the same UTF-8 name.
    kelvane::test::write_text(tmp_ / "u" / cafe, "x");
    // Only the file name is passed, with zip run inside the directory, so the stored name is
    // exactly `cafe`.
    ASSERT_EQ(run_tool({ "zip", "-q", (tmp_ / "u.zip").string(), cafe }, tmp_ / "u"), 0);
    ASSERT_TRUE(extract(tmp_ / "u.zip", tmp_ / "u-out"));
    EXPECT_TRUE(fs::exists(tmp_ / "u-out" / cafe));
}

TEST(ZipCentralDirectory, DamagedContainersAreRefusedWithAReason)
{
    const std::string good = make_zip({ { .name = "a.txt", .data = "hello" }, { .name = "b.txt", .data = "world" } });
    // The writer adds no archive comment, so the end record is its minimal 22 bytes at the very
    // end.
    const std::size_t eocd = good.size() - 22;
    // Overwrites bytes in place on a copy, so each case damages one field of an otherwise valid
    // archive.
    auto patched = [&](std::size_t at, std::string bytes) {
        std::string s = good;
        s.replace(at, bytes.size(), bytes);
        return s;
    };
    const std::size_t cd = good.find("PK\x01\x02");
    struct Case {
        const char* what;
        std::string bytes;
        ZipError::Kind kind;
        const char* message;
    };
    // End record offsets used below: 4 is this disk's number, 8 and 10 are the entry counts, and
    // 16 is the directory offset. Offset 28 in a central header is the name length.
    const Case cases[] = {
        { "too short", "PK", ZipError::Kind::Format, "not a zip archive: no end of central directory record" },
        { "no end record", random_bytes(5000, 1), ZipError::Kind::Format,
            "not a zip archive: no end of central directory record" },
        { "directory past its end record", patched(eocd + 16, std::string("\xff\xff\x00\x00", 4)),
            ZipError::Kind::Format, "the central directory lies outside the archive" },
        { "more entries than fit", patched(eocd + 8, std::string("\x09\x00\x09\x00", 4)), ZipError::Kind::Format,
            "the central directory is too small for its entry count" },
        { "bad header signature", patched(cd, "PK\x09\x09"), ZipError::Kind::Format,
            "invalid central directory header signature at entry 0" },
        { "split archive", patched(eocd + 4, std::string("\x01\x00", 2)), ZipError::Kind::Unsupported,
            "split archives are not supported" },
        { "name runs past the directory", patched(cd + 28, std::string("\xff\x00", 2)), ZipError::Kind::Format,
            "the central directory is cut short" },
    };
    // Each case must fail with both the expected kind and the exact message text.
    for (const auto& c : cases) {
        MemorySource src({ reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size() });
        auto r = read_central_directory(src);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind, c.kind) << c.what;
        EXPECT_EQ(r.error().message, c.message) << c.what;
    }
    // A comment after the end record and bytes past it are tolerated.
    std::string commented = good;
    // The last two bytes of the end record hold the comment length. Setting it to 4 and appending
    // four bytes gives a valid comment.
    commented[commented.size() - 2] = 4;
    commented += "note";
    MemorySource src({ reinterpret_cast<const std::uint8_t*>(commented.data()), commented.size() });
    auto r = read_central_directory(src);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->size(), 2u);
}

TEST(ZipEntryData, SizeAndChecksumAreCheckedForEveryDecoder)
{
    // 100 KiB of text, large enough that each decoder produces output over several reads of the
    // 7000-byte buffer.
    const std::string data = text_bytes(100 << 10, 51);
    std::vector<Token> d64_tokens;
    for (unsigned char c : data.substr(0, 1000))
        d64_tokens.push_back({ c, 0, 0 });
    // A copy at distance 1000 right after 1000 literals, so the Deflate64 data is the literals
    // followed by 99000 copied bytes.
    d64_tokens.push_back({ -1, 99000, 1000 });
    const std::string d64_data = apply_tokens(d64_tokens);
    const std::string d64 = fixed_block_stream(d64_tokens, true);

    struct Case {
        const char* what;
        RawEntry entry;
        ZipError::Kind kind;
    };
    const Case cases[] = {
        { "stored, damaged crc", { .name = "s", .data = data, .crc = 1 }, ZipError::Kind::Checksum },
        { "deflate, damaged crc", { .name = "d", .data = data, .method = 8, .crc = 1 }, ZipError::Kind::Checksum },
        { "zstd, damaged crc", { .name = "z", .data = data, .method = 93, .crc = 1 }, ZipError::Kind::Checksum },
        { "deflate64, damaged crc", { .name = "6", .data = d64_data, .method = 9, .payload = d64, .crc = 1 },
            ZipError::Kind::Checksum },
        { "stored, announced short", { .name = "s", .data = data, .uncompressed_size = 1000 }, ZipError::Kind::Oversize },
        { "deflate, announced short", { .name = "d", .data = data, .method = 8, .uncompressed_size = 1000 },
            ZipError::Kind::Oversize },
        { "zstd, announced short", { .name = "z", .data = data, .method = 93, .uncompressed_size = 1000 },
            ZipError::Kind::Oversize },
        { "deflate64, announced short",
            { .name = "6", .data = d64_data, .method = 9, .payload = d64, .uncompressed_size = 1000 },
            ZipError::Kind::Oversize },
        { "deflate, announced long", { .name = "d", .data = data, .method = 8, .uncompressed_size = data.size() + 1 },
            ZipError::Kind::Data },
        { "deflate, data cut", { .name = "d", .data = data, .method = 8, .payload = deflate_raw(data).substr(0, 500) },
            ZipError::Kind::Data },
    };
    for (const auto& c : cases) {
        const std::string bytes = make_zip({ c.entry });
        MemorySource src({ reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size() });
        auto entries = read_central_directory(src);
        ASSERT_TRUE(entries) << c.what;
        auto reader = open_zip_entry(src, entries->at(0));
        ASSERT_TRUE(reader) << c.what << ": " << reader.error().text();
        // The loop stops on an error or on a zero-byte read. Every case here must end with an
        // error, never a clean end.
        std::vector<std::uint8_t> buf(7000);
        std::uint64_t total = 0;
        ZipResult<std::size_t> r;
        while ((r = (*reader)->read(buf.data(), buf.size())) && *r)
            total += *r;
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind, c.kind) << c.what << ": " << r.error().text();
        // A bomb is stopped at its announced size: nothing past it is ever handed out.
        EXPECT_LE(total, entries->at(0).uncompressed_size) << c.what;
    }
}

TEST(ZipEntryOpen, EncryptionAndUnknownMethodsAreRefusedAtOpen)
{
    struct Case {
        RawEntry entry;
        const char* message;
    };
    const Case cases[] = {
        { { .name = "e", .data = "x", .flags = 0x0001 }, "encrypted entries are not supported" },
        { { .name = "s", .data = "x", .flags = 0x0040 }, "encrypted entries are not supported" },
        { { .name = "aes", .data = "x", .method = 99, .payload = "x" }, "compression method 99 is not supported" },
        { { .name = "ppmd", .data = "x", .method = 98, .payload = "x" }, "compression method 98 is not supported" },
    };
    // Refusal must happen at `open_zip_entry`, before any data is read, and always with kind
    // Unsupported.
    for (const auto& c : cases) {
        const std::string bytes = make_zip({ c.entry });
        MemorySource src({ reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size() });
        auto entries = read_central_directory(src);
        ASSERT_TRUE(entries);
        auto reader = open_zip_entry(src, entries->at(0));
        ASSERT_FALSE(reader) << c.entry.name;
        EXPECT_EQ(reader.error().kind, ZipError::Kind::Unsupported);
        EXPECT_EQ(reader.error().message, c.message);
    }
}
