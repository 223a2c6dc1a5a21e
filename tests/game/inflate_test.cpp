#include "fixtures.hpp"
#include "kelvane/game/inflate.hpp"
#include "zip_writer.hpp"

#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <zlib.h>

using namespace kelvane::game;
using namespace kelvane::game::testing;
namespace fs = std::filesystem;

namespace {

class StringInput final : public InflateInput {
public:
    StringInput(std::string_view data, std::size_t chunk)
        : data_(data)
        , chunk_(chunk)
    {
    }
    std::ptrdiff_t read(std::uint8_t* buf, std::size_t cap) override
    {
        if (fail_after_ && pos_ >= *fail_after_)
            return -1;
        std::size_t n = std::min({ cap, chunk_, data_.size() - pos_ });
        std::memcpy(buf, data_.data() + pos_, n);
        pos_ += n;
        return static_cast<std::ptrdiff_t>(n);
    }
    std::optional<std::size_t> fail_after_;

private:
    std::string_view data_;
    std::size_t chunk_;
    std::size_t pos_ = 0;
};

struct Outcome {
    std::string out;
    std::optional<std::string> error;
    bool input_failed = false;
};

Outcome inflate_all(std::string_view compressed, InflateMode mode, std::size_t in_chunk = 1 << 20,
    std::size_t out_chunk = 1 << 16, std::optional<std::size_t> fail_after = std::nullopt)
{
    StringInput in(compressed, in_chunk);
    in.fail_after_ = fail_after;
    Inflater inflater(mode, in);
    Outcome o;
    std::string buf(out_chunk, '\0');
    for (;;) {
        auto r = inflater.read(reinterpret_cast<std::uint8_t*>(buf.data()), buf.size());
        if (!r) {
            o.error = r.error().message;
            o.input_failed = r.error().input_failed;
            return o;
        }
        if (*r == 0)
            return o;
        o.out.append(buf.data(), *r);
    }
}

// A block of dynamic codes that holds nothing: a long header, then a one-bit end-of-block code.
void put_empty_dynamic_block(BitWriter& w)
{
    w.put(0, 1);
    w.put(2, 2);
    w.put(0, 5); // 257 literal/length codes
    w.put(0, 5); // 1 distance code
    w.put(14, 4); // 18 code-length codes
    // Code-length code in its sending order (16, 17, 18, 0, 8, ... 1): 18 gets 1 bit, 0 and 1 get 2.
    for (unsigned len : { 0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2 })
        w.put(len, 3);
    w.put_code(0, 1); // 18: 138 zeros
    w.put(127, 7);
    w.put_code(0, 1); // 18: 118 zeros
    w.put(107, 7);
    w.put_code(3, 2); // 1: end-of-block, the only literal/length code
    w.put_code(2, 2); // 0: no distance code
    w.put_code(0, 1); // end-of-block
}

} // namespace

TEST(InflatePlain, DecodesWhatZlibWritesAtEveryLevelAndStrategy)
{
    const std::string inputs[] = {
        "",
        "x",
        text_bytes(300 << 10, 7),
        random_bytes(200 << 10, 8),
        std::string(1 << 20, 'z'),
        far_and_long_data(),
    };
    const std::pair<int, int> settings[] = { { 0, Z_DEFAULT_STRATEGY }, { 1, Z_DEFAULT_STRATEGY },
        { 6, Z_DEFAULT_STRATEGY }, { 9, Z_DEFAULT_STRATEGY }, { 6, Z_FILTERED }, { 6, Z_HUFFMAN_ONLY }, { 6, Z_RLE },
        { 6, Z_FIXED } };
    for (const auto& data : inputs) {
        for (auto [level, strategy] : settings) {
            std::string z = deflate_raw(data, level, strategy);
            auto o = inflate_all(z, InflateMode::Deflate);
            ASSERT_FALSE(o.error) << *o.error << " level " << level << " strategy " << strategy;
            ASSERT_EQ(o.out.size(), data.size()) << "level " << level << " strategy " << strategy;
            EXPECT_TRUE(o.out == data) << "level " << level << " strategy " << strategy;
        }
    }
}

TEST(InflatePlain, TinyInputAndOutputChunksGiveTheSameBytes)
{
    // One byte of input at a time keeps the decoder on its careful path and splits symbols and
    // stored blocks across refills; odd output sizes split matches across reads.
    const std::string data = far_and_long_data();
    for (int level : { 0, 6 }) {
        std::string z = deflate_raw(data, level);
        for (auto [in_chunk, out_chunk] : { std::pair<std::size_t, std::size_t> { 1, 1 << 16 }, { 3, 7 }, { 4096, 1 } }) {
            if (out_chunk == 1 && level == 0)
                continue; // byte-by-byte reads of a stored stream add nothing but time
            auto o = inflate_all(z, InflateMode::Deflate, in_chunk, out_chunk);
            ASSERT_FALSE(o.error) << *o.error;
            EXPECT_TRUE(o.out == data) << "in " << in_chunk << " out " << out_chunk << " level " << level;
        }
    }
}

TEST(InflateDeflate64, LongLengthsAndFarDistancesDecode)
{
    // Matches only Deflate64 can express: code 285 with 16 extra bits up to 65538, and distance
    // codes 30 and 31 up to 65536 back.
    std::vector<Token> tokens;
    std::string seed = random_bytes(70000, 11);
    for (unsigned char c : seed)
        tokens.push_back({ c, 0, 0 });
    tokens.push_back({ -1, 300, 1 }); // long run
    tokens.push_back({ -1, 65538, 65536 }); // longest length at the farthest distance
    tokens.push_back({ -1, 258, 32769 }); // distance code 30
    tokens.push_back({ -1, 4000, 49153 }); // distance code 31
    tokens.push_back({ -1, 259, 60000 });
    tokens.push_back({ -1, 3, 7 });
    const std::string expected = apply_tokens(tokens);
    const std::string stream = fixed_block_stream(tokens, true);
    for (std::size_t in_chunk : { std::size_t(1) << 20, std::size_t(5) }) {
        auto o = inflate_all(stream, InflateMode::Deflate64, in_chunk);
        ASSERT_FALSE(o.error) << *o.error;
        EXPECT_TRUE(o.out == expected) << "in chunk " << in_chunk;
    }
    // Plain deflate has no distance code 30.
    std::vector<Token> far(tokens.begin(), tokens.begin() + 40000);
    far.push_back({ -1, 10, 32769 });
    auto plain = inflate_all(fixed_block_stream(far, true), InflateMode::Deflate);
    ASSERT_TRUE(plain.error);
    EXPECT_STREQ(plain.error->c_str(), "invalid distance code");
}

TEST(InflateDeflate64, FuzzSeedsReachLongLengthsAndFarDistancesAndDecodeAsWritten)
{
    // 7z never writes a length above 258 or a distance above 32 KiB, so the fuzz target's seeds
    // for them come from a writer of our own. Its streams must hold what it says they hold: it
    // lists the longest length and farthest distance it sent and what each stream decodes to,
    // and the seeds decode to that whole and in the pieces the target reads them in.
    kelvane::test::TempDir dir { "kelvane-inflate-seeds" };
    fs::create_directories(dir / "corpus");
    fs::create_directories(dir / "scratch");
    ASSERT_EQ(run_tool({ "python3", KELVANE_INFLATE_SEEDS, (dir / "corpus").string(), (dir / "scratch").string() }), 0);
    std::ifstream listing(dir / "scratch/long-far/written");
    ASSERT_TRUE(listing) << "the seeds name no stream with long lengths and far distances";
    std::string name;
    std::size_t longest = 0;
    std::size_t farthest = 0;
    std::size_t streams = 0;
    while (listing >> name >> longest >> farthest) {
        EXPECT_GT(longest, 258u) << name;
        EXPECT_GT(farthest, 32768u) << name;
        const std::string expected = kelvane::test::read_text(dir / "scratch/long-far" / name);
        std::size_t seeds = 0;
        for (const auto& file : fs::directory_iterator(dir / "corpus")) {
            const std::string seed = file.path().filename().string();
            if (!seed.starts_with("inflate-" + name + "-"))
                continue;
            const std::string input = kelvane::test::read_text(file.path());
            const auto control = static_cast<std::uint8_t>(input.at(0));
            ASSERT_TRUE(control & 1) << seed << " is not read as Deflate64";
            for (std::size_t in_chunk : { std::size_t(1) << 20, std::size_t(1) + (control >> 2) }) {
                auto o = inflate_all(std::string_view(input).substr(1), InflateMode::Deflate64, in_chunk);
                ASSERT_FALSE(o.error) << *o.error << " " << seed << " in chunk " << in_chunk;
                EXPECT_TRUE(o.out == expected) << seed << " in chunk " << in_chunk;
            }
            ++seeds;
        }
        EXPECT_GE(seeds, 1u) << name;
        ++streams;
    }
    EXPECT_GE(streams, 2u);
}

TEST(InflateErrors, DamagedStreamsAreRefusedWithTheirReason)
{
    struct Case {
        const char* what;
        std::string stream;
        const char* error;
    };
    std::vector<Case> cases;
    {
        BitWriter w;
        w.put(1, 1);
        w.put(3, 2);
        cases.push_back({ "block type 3", w.finish(), "invalid block type" });
    }
    {
        BitWriter w;
        w.put(1, 1);
        w.put(0, 2);
        w.align();
        w.put(5, 16);
        w.put(5, 16); // must be the complement
        cases.push_back({ "stored lengths", w.finish() + "abcde", "invalid stored block lengths" });
    }
    cases.push_back({ "distance before the start", fixed_block_stream({ { 'a', 0, 0 }, { -1, 3, 2 } }, false),
        "invalid distance too far back" });
    {
        std::string z = deflate_raw(text_bytes(50000, 3));
        cases.push_back({ "cut short", z.substr(0, z.size() / 2), "unexpected end of compressed data" });
        cases.push_back({ "empty input", "", "unexpected end of compressed data" });
    }
    {
        BitWriter w; // dynamic block whose code-length code has 19 codes of one bit
        w.put(1, 1);
        w.put(2, 2);
        w.put(0, 5);
        w.put(0, 5);
        w.put(15, 4);
        for (int i = 0; i < 19; ++i)
            w.put(1, 3);
        cases.push_back({ "over-subscribed code", w.finish() + std::string(64, '\0'), "invalid code lengths set" });
    }
    {
        BitWriter w; // dynamic block, 287 literal/length codes
        w.put(1, 1);
        w.put(2, 2);
        w.put(30, 5);
        cases.push_back({ "too many symbols", w.finish() + std::string(8, '\0'), "too many length or distance symbols" });
    }
    for (const auto& c : cases) {
        bool zlib_ok = true;
        inflate_raw_zlib(c.stream, &zlib_ok);
        EXPECT_FALSE(zlib_ok) << c.what << ": the case must be bad for zlib too";
        auto o = inflate_all(c.stream, InflateMode::Deflate);
        ASSERT_TRUE(o.error) << c.what;
        EXPECT_EQ(*o.error, c.error) << c.what;
        // The error stays: a decoder never resumes after bad data.
        StringInput in(c.stream, 1 << 20);
        Inflater inflater(InflateMode::Deflate, in);
        std::uint8_t buf[1 << 16];
        tl::expected<std::size_t, InflateError> r;
        do
            r = inflater.read(buf, sizeof buf);
        while (r && *r);
        ASSERT_FALSE(r) << c.what;
        EXPECT_FALSE(inflater.read(buf, sizeof buf)) << c.what;
    }
}

TEST(InflateErrors, InputFailureIsReportedAsTheInputs)
{
    std::string z = deflate_raw(random_bytes(300 << 10, 5));
    auto o = inflate_all(z, InflateMode::Deflate, 4096, 1 << 16, 100000);
    ASSERT_TRUE(o.error);
    EXPECT_TRUE(o.input_failed);
}

TEST(InflateRefill, BlockHeaderBitsLoadedBeforeARefillAreNotReadAgainFromBeforeTheBuffer)
{
    // Each empty block's header ends with more than a byte in the bit buffer. When those bytes
    // were loaded before the input buffer was refilled, they are no longer in front of the read
    // position: the decoder must not step back over them. A stored block before the rest moves
    // the headers across the 64 KiB edge of reads of the whole stream; small pieces refill
    // every few bytes.
    auto stream = [](std::size_t prefix) {
        BitWriter w;
        std::string expected;
        if (prefix) {
            w.put(0, 3);
            w.align();
            w.put(static_cast<std::uint32_t>(prefix), 16);
            w.put(static_cast<std::uint32_t>(~prefix), 16);
            expected = random_bytes(prefix, 21);
            for (unsigned char c : expected)
                w.put(c, 8);
        }
        for (int i = 0; i < 8; ++i) {
            w.put(0, 1);
            w.put(1, 2);
            w.put_code(0x190 + (200 - 144), 9); // one 9-bit literal shifts the next header's bits
            w.put_code(0, 7);
            expected.push_back(static_cast<char>(200));
            put_empty_dynamic_block(w);
        }
        w.put(1, 1);
        w.put(1, 2);
        w.put_code(0, 7);
        return std::pair { w.finish(), expected };
    };
    struct Case {
        std::size_t prefix;
        std::size_t in_chunk;
    };
    std::vector<Case> cases;
    for (std::size_t back = 0; back < 64; ++back)
        cases.push_back({ (64 << 10) - 5 - back, 1 << 20 });
    for (std::size_t in_chunk = 1; in_chunk <= 64; ++in_chunk)
        cases.push_back({ 0, in_chunk });
    for (const auto& c : cases) {
        auto [z, expected] = stream(c.prefix);
        bool zlib_ok = false;
        ASSERT_TRUE(inflate_raw_zlib(z, &zlib_ok) == expected && zlib_ok) << "prefix " << c.prefix;
        for (auto mode : { InflateMode::Deflate, InflateMode::Deflate64 }) {
            auto o = inflate_all(z, mode, c.in_chunk);
            EXPECT_FALSE(o.error) << *o.error << " prefix " << c.prefix << " in chunk " << c.in_chunk;
            EXPECT_TRUE(o.out == expected) << "prefix " << c.prefix << " in chunk " << c.in_chunk;
        }
    }
}

TEST(InflateRefill, FuzzFindingsDecodeAlikeInPiecesAndWhole)
{
    // Inputs that inflate_fuzz found, as it takes them: the first byte picks the mode and the
    // size of the pieces the input is read in.
    std::size_t seen = 0;
    for (const auto& file : std::filesystem::directory_iterator(KELVANE_GAME_FIXTURES "/inflate")) {
        const std::string input = kelvane::test::read_text(file.path());
        ASSERT_FALSE(input.empty()) << file.path();
        const auto control = static_cast<std::uint8_t>(input[0]);
        const std::string_view z = std::string_view(input).substr(1);
        const auto mode = (control & 1) ? InflateMode::Deflate64 : InflateMode::Deflate;
        auto whole = inflate_all(z, mode);
        // Deflate64 always goes in pieces there.
        auto pieces = inflate_all(z, mode, (control & 3) ? 1 + (control >> 2) : 1 << 20);
        EXPECT_EQ(pieces.error, whole.error) << file.path();
        EXPECT_TRUE(pieces.out == whole.out) << file.path();
        ++seen;
    }
    EXPECT_GE(seen, 3u);
}
