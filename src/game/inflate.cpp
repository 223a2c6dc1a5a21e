#include "kelvane/game/inflate.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

// Decoding runs into a 1 MiB window: the caller copies out what was produced, and the last
// 64 KiB slide to the front when the window is full. Input is pulled from InflateInput whenever
// the bit buffer runs dry, so the decoder only ever stops between symbols because its window is
// full, never in the middle of a header for want of input.
//
// Huffman codes decode through a table indexed by the next `root` bits; longer codes go through
// a second-level table. Each entry is one 32-bit word:
//   bits 0-4   bits to drop (the code's length, or `root` for a link to a second-level table)
//   bits 5-7   kind
//   bits 8-12  extra bits that follow the code (for a link: the second-level table's index bits)
//   bits 16-31 literal byte, length or distance base, or the second-level table's offset

namespace kelvane::game {
namespace {

enum Kind : std::uint32_t { kLiteral = 0, kBase = 1, kEnd = 2, kLink = 3, kInvalid = 4 };

constexpr std::uint32_t entry(std::uint32_t len, std::uint32_t kind, std::uint32_t extra, std::uint32_t value)
{
    return len | (kind << 5) | (extra << 8) | (value << 16);
}
constexpr std::uint32_t e_len(std::uint32_t e) { return e & 31; }
constexpr std::uint32_t e_kind(std::uint32_t e) { return (e >> 5) & 7; }
constexpr std::uint32_t e_extra(std::uint32_t e) { return (e >> 8) & 31; }
constexpr std::uint32_t e_value(std::uint32_t e) { return e >> 16; }

constexpr std::uint16_t kLengthBase[29] = { 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59,
    67, 83, 99, 115, 131, 163, 195, 227, 258 };
constexpr std::uint8_t kLengthExtra[29] = { 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5,
    5, 5, 5, 0 };
constexpr std::uint16_t kDistBase[32] = { 1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513,
    769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153 };
constexpr std::uint8_t kDistExtra[32] = { 0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11,
    11, 12, 12, 13, 13, 14, 14 };
constexpr std::uint8_t kCodeLengthOrder[19] = { 16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15 };

constexpr std::size_t kWindow = std::size_t(1) << 20;
// Room past the end of the window for the 8-byte strides of the match copy.
constexpr std::size_t kSlack = 16;
constexpr std::size_t kInCap = std::size_t(64) << 10;
// The fast loop needs this many input bytes at hand: two 8-byte refills per symbol.
constexpr std::size_t kFastInput = 32;

std::uint32_t lit_info(unsigned sym, bool d64)
{
    if (sym < 256)
        return entry(0, kLiteral, 0, sym);
    if (sym == 256)
        return entry(0, kEnd, 0, 0);
    if (sym > 285)
        return entry(0, kInvalid, 0, 0);
    if (sym == 285 && d64)
        return entry(0, kBase, 16, 3);
    return entry(0, kBase, kLengthExtra[sym - 257], kLengthBase[sym - 257]);
}

std::uint32_t dist_info(unsigned sym, bool d64)
{
    if (sym >= 30 && !d64)
        return entry(0, kInvalid, 0, 0);
    return entry(0, kBase, kDistExtra[sym], kDistBase[sym]);
}

std::uint32_t codelen_info(unsigned sym, bool) { return entry(0, kLiteral, 0, sym); }

unsigned reverse_bits(unsigned code, unsigned len)
{
    unsigned r = 0;
    for (unsigned i = 0; i < len; ++i) {
        r = (r << 1) | (code & 1);
        code >>= 1;
    }
    return r;
}

struct Table {
    std::vector<std::uint32_t> e;
    unsigned root = 0;
    std::uint32_t root_mask = 0;

    // Canonical Huffman code from code lengths, with zlib's acceptance rules: an over-subscribed
    // set fails; an incomplete set fails unless it is a single code of one bit (and never for the
    // code-length code); lengths all zero are fine for distances only.
    bool build(const std::uint8_t* lens, unsigned n, unsigned max_root, std::uint32_t (*info)(unsigned, bool),
        bool d64, bool codelen)
    {
        unsigned count[16] = {};
        for (unsigned s = 0; s < n; ++s)
            ++count[lens[s]];
        count[0] = 0;
        unsigned max = 15;
        while (max >= 1 && count[max] == 0)
            --max;
        if (max == 0) {
            if (codelen)
                return false;
            set_root(1);
            e.assign(2, entry(1, kInvalid, 0, 0));
            return true;
        }
        int left = 1;
        for (unsigned len = 1; len <= 15; ++len) {
            left <<= 1;
            left -= static_cast<int>(count[len]);
            if (left < 0)
                return false;
        }
        if (left > 0 && (codelen || max != 1))
            return false;

        set_root(std::min(max_root, max));
        const std::size_t primary = std::size_t(1) << root;
        e.assign(primary, entry(1, kInvalid, 0, 0));

        unsigned next[16] = {};
        unsigned code = 0;
        for (unsigned len = 1; len <= 15; ++len) {
            code = (code + count[len - 1]) << 1;
            next[len] = code;
        }
        if (max > root) {
            // Size each second-level table by the longest code that shares its prefix.
            unsigned probe[16];
            std::copy(std::begin(next), std::end(next), probe);
            std::uint8_t sub_max[1 << 10] = {};
            for (unsigned s = 0; s < n; ++s) {
                unsigned len = lens[s];
                if (len <= root)
                    continue;
                unsigned rev = reverse_bits(probe[len]++, len);
                auto& m = sub_max[rev & root_mask];
                m = std::max<std::uint8_t>(m, static_cast<std::uint8_t>(len));
            }
            for (std::size_t p = 0; p < primary; ++p) {
                if (!sub_max[p])
                    continue;
                unsigned bits = sub_max[p] - root;
                auto off = static_cast<std::uint32_t>(e.size());
                e[p] = entry(root, kLink, bits, off);
                e.resize(e.size() + (std::size_t(1) << bits), entry(1, kInvalid, 0, 0));
            }
        }
        for (unsigned s = 0; s < n; ++s) {
            unsigned len = lens[s];
            if (len == 0)
                continue;
            unsigned rev = reverse_bits(next[len]++, len);
            std::uint32_t v = info(s, d64);
            if (len <= root) {
                for (std::size_t j = rev; j < primary; j += std::size_t(1) << len)
                    e[j] = v | len;
            } else {
                std::uint32_t link = e[rev & root_mask];
                std::size_t off = e_value(link);
                std::size_t size = std::size_t(1) << e_extra(link);
                for (std::size_t j = rev >> root; j < size; j += std::size_t(1) << (len - root))
                    e[off + j] = v | (len - root);
            }
        }
        return true;
    }

private:
    void set_root(unsigned r)
    {
        root = r;
        root_mask = (1u << r) - 1;
    }
};

inline std::uint64_t load64le(const std::uint8_t* p)
{
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v; // little-endian hosts only (x86-64, aarch64)
}

} // namespace

struct Inflater::State {
    enum class Phase { Header, Stored, Codes, Done, Failed };

    State(InflateMode m, InflateInput& in)
        : d64(m == InflateMode::Deflate64)
        , history(d64 ? 65536 : 32768)
        , max_match(d64 ? 65538 : 258)
        , input(in)
        , win(new std::uint8_t[kWindow + kSlack])
        , inbuf(new std::uint8_t[kInCap + 8])
    {
        // The decoder's last symbol before it stops must fit whole, with the copy's slack.
        wlimit = kWindow - max_match - kSlack;
    }

    const bool d64;
    const std::size_t history;
    const std::size_t max_match;
    InflateInput& input;

    std::unique_ptr<std::uint8_t[]> win;
    std::size_t wpos = 0; // end of decoded data
    std::size_t rpos = 0; // start of data not yet handed out
    std::size_t wlimit = 0;

    std::unique_ptr<std::uint8_t[]> inbuf;
    std::size_t in_pos = 0;
    std::size_t in_end = 0;
    bool in_eof = false;

    // Bits not yet consumed, lowest first. Invariant outside the fast loop: bits above `nbits`
    // are zero, and until zeros are fed in past the end, the whole bytes among them are the
    // `nbits / 8` bytes just before `in_pos`, which is what lets the fast loop give them back.
    std::uint64_t bits = 0;
    unsigned nbits = 0;
    // Zero bytes fed in after the input ended; consuming one of them means the data was cut.
    std::size_t overrun = 0;

    Phase phase = Phase::Header;
    bool last_block = false;
    std::uint32_t stored_left = 0;
    InflateError error;

    Table fixed_lit, fixed_dist, dyn_lit, dyn_dist, codelen;
    const Table* lit = nullptr;
    const Table* dist = nullptr;

    bool fail(const char* message)
    {
        error = InflateError { false, message };
        phase = Phase::Failed;
        return false;
    }
    bool fail_input()
    {
        error = InflateError { true, "could not read the compressed data" };
        phase = Phase::Failed;
        return false;
    }

    // Moves what is left to the front and reads more; at the end of the input sets in_eof. The
    // bytes still held whole in the bit buffer move along, in front of the read position.
    bool refill()
    {
        if (in_eof)
            return true;
        const std::size_t held = nbits >> 3;
        const std::size_t from = in_pos - held;
        std::size_t keep = in_end - from;
        if (keep && from)
            std::memmove(inbuf.get(), inbuf.get() + from, keep);
        in_pos = held;
        in_end = keep;
        if (in_end == kInCap)
            return true;
        std::ptrdiff_t r = input.read(inbuf.get() + in_end, kInCap - in_end);
        if (r < 0)
            return fail_input();
        if (r == 0)
            in_eof = true;
        in_end += static_cast<std::size_t>(r);
        return true;
    }

    bool need(unsigned n)
    {
        while (nbits < n) {
            if (in_pos == in_end && !in_eof && !refill())
                return false;
            if (in_pos < in_end)
                bits |= std::uint64_t(inbuf[in_pos++]) << nbits;
            else
                ++overrun;
            nbits += 8;
        }
        return true;
    }
    bool overran() const { return overrun * 8 > nbits; }
    std::uint32_t take(unsigned n)
    {
        auto v = static_cast<std::uint32_t>(bits & ((std::uint64_t(1) << n) - 1));
        bits >>= n;
        nbits -= n;
        return v;
    }

    // One symbol through the bit reader that never runs dry (slow path).
    bool decode(const Table& t, std::uint32_t& out)
    {
        if (!need(15))
            return false;
        std::uint32_t e = t.e[bits & t.root_mask];
        if (e_kind(e) == kLink) {
            take(t.root);
            e = t.e[e_value(e) + (bits & ((1u << e_extra(e)) - 1))];
        }
        take(e_len(e));
        out = e;
        return true;
    }

    bool read_header()
    {
        if (last_block) {
            phase = Phase::Done;
            return true;
        }
        if (!need(3))
            return false;
        last_block = take(1);
        unsigned type = take(2);
        if (overran())
            return fail("unexpected end of compressed data");
        switch (type) {
        case 0: {
            take(nbits % 8);
            if (!need(32))
                return false;
            std::uint32_t len = take(16);
            std::uint32_t nlen = take(16);
            if (overran())
                return fail("unexpected end of compressed data");
            if (len != (~nlen & 0xffff))
                return fail("invalid stored block lengths");
            stored_left = len;
            phase = Phase::Stored;
            return true;
        }
        case 1:
            if (fixed_lit.e.empty()) {
                std::uint8_t lens[288 + 32];
                std::fill(lens, lens + 144, 8);
                std::fill(lens + 144, lens + 256, 9);
                std::fill(lens + 256, lens + 280, 7);
                std::fill(lens + 280, lens + 288, 8);
                std::fill(lens + 288, lens + 320, 5);
                fixed_lit.build(lens, 288, 10, lit_info, d64, false);
                fixed_dist.build(lens + 288, 32, 8, dist_info, d64, false);
            }
            lit = &fixed_lit;
            dist = &fixed_dist;
            phase = Phase::Codes;
            return true;
        case 2: return read_dynamic();
        default: return fail("invalid block type");
        }
    }

    bool read_dynamic()
    {
        if (!need(14))
            return false;
        unsigned nlen = take(5) + 257;
        unsigned ndist = take(5) + 1;
        unsigned ncode = take(4) + 4;
        if (nlen > 286 || (!d64 && ndist > 30))
            return fail("too many length or distance symbols");
        std::uint8_t cl[19] = {};
        for (unsigned i = 0; i < ncode; ++i) {
            if (!need(3))
                return false;
            cl[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(take(3));
        }
        if (overran())
            return fail("unexpected end of compressed data");
        if (!codelen.build(cl, 19, 7, codelen_info, d64, true))
            return fail("invalid code lengths set");

        std::uint8_t lens[288 + 32] = {};
        unsigned have = 0;
        while (have < nlen + ndist) {
            std::uint32_t e;
            if (!decode(codelen, e))
                return false;
            if (e_kind(e) == kInvalid)
                return fail("invalid code lengths set");
            unsigned sym = e_value(e);
            if (sym < 16) {
                lens[have++] = static_cast<std::uint8_t>(sym);
                continue;
            }
            unsigned repeat;
            std::uint8_t value = 0;
            if (!need(7))
                return false;
            if (sym == 16) {
                if (have == 0)
                    return fail("invalid bit length repeat");
                value = lens[have - 1];
                repeat = 3 + take(2);
            } else if (sym == 17) {
                repeat = 3 + take(3);
            } else {
                repeat = 11 + take(7);
            }
            if (have + repeat > nlen + ndist)
                return fail("invalid bit length repeat");
            std::fill(lens + have, lens + have + repeat, value);
            have += repeat;
        }
        if (overran())
            return fail("unexpected end of compressed data");
        if (lens[256] == 0)
            return fail("invalid code -- missing end-of-block");
        if (!dyn_lit.build(lens, nlen, 10, lit_info, d64, false))
            return fail("invalid literal/lengths set");
        if (!dyn_dist.build(lens + nlen, ndist, 8, dist_info, d64, false))
            return fail("invalid distances set");
        lit = &dyn_lit;
        dist = &dyn_dist;
        phase = Phase::Codes;
        return true;
    }

    bool copy_stored()
    {
        // Whole bytes still in the bit buffer come first.
        while (stored_left && nbits >= 8 && wpos < kWindow) {
            win[wpos++] = static_cast<std::uint8_t>(take(8));
            --stored_left;
            if (overran())
                return fail("unexpected end of compressed data");
        }
        if (nbits < 8) {
            // Only possible when nbits is 0 here: the header left whole bytes.
            bits = 0;
        }
        while (stored_left && wpos < kWindow) {
            if (in_pos == in_end) {
                if (!refill())
                    return false;
                if (in_pos == in_end)
                    return fail("unexpected end of compressed data");
            }
            std::size_t n = std::min({ std::size_t(stored_left), in_end - in_pos, kWindow - wpos });
            std::memcpy(win.get() + wpos, inbuf.get() + in_pos, n);
            wpos += n;
            in_pos += n;
            stored_left -= static_cast<std::uint32_t>(n);
        }
        if (!stored_left)
            phase = Phase::Header;
        return true;
    }

    void copy_match(std::size_t length, std::size_t distance)
    {
        std::uint8_t* dst = win.get() + wpos;
        const std::uint8_t* src = dst - distance;
        wpos += length;
        if (distance >= 8) {
            std::uint8_t* end = dst + length;
            do {
                std::memcpy(dst, src, 8);
                dst += 8;
                src += 8;
            } while (dst < end);
        } else if (distance == 1) {
            std::memset(dst, *src, length);
        } else {
            for (std::size_t i = 0; i < length; ++i)
                dst[i] = src[i];
        }
    }

    // The hot loop: enough input at hand for two full refills per symbol and room in the window
    // for the longest match, so it checks neither per bit.
    bool codes_fast()
    {
        std::uint64_t b = bits;
        unsigned n = nbits;
        std::size_t ip = in_pos;
        std::size_t op = wpos;
        const std::uint8_t* in = inbuf.get();
        std::uint8_t* out = win.get();
        const std::uint32_t* lt = lit->e.data();
        const std::uint32_t* dt = dist->e.data();
        const unsigned lroot = lit->root;
        const std::uint32_t lmask = lit->root_mask;
        const unsigned droot = dist->root;
        const std::uint32_t dmask = dist->root_mask;
        const char* err = nullptr;

        while (in_end - ip >= kFastInput && op <= wlimit) {
            b |= load64le(in + ip) << n;
            ip += (63 - n) >> 3;
            n |= 56;

            std::uint32_t e = lt[b & lmask];
            if (e_kind(e) == kLink) {
                b >>= lroot;
                n -= lroot;
                e = lt[e_value(e) + (b & ((1u << e_extra(e)) - 1))];
            }
            unsigned len = e_len(e);
            b >>= len;
            n -= len;
            std::uint32_t kind = e_kind(e);
            if (kind == kLiteral) {
                out[op++] = static_cast<std::uint8_t>(e_value(e));
                continue;
            }
            if (kind != kBase) {
                if (kind == kEnd)
                    phase = Phase::Header;
                else
                    err = "invalid literal/length code";
                break;
            }
            unsigned ex = e_extra(e);
            std::size_t length = e_value(e) + (b & ((std::uint64_t(1) << ex) - 1));
            b >>= ex;
            n -= ex;

            b |= load64le(in + ip) << n;
            ip += (63 - n) >> 3;
            n |= 56;

            std::uint32_t d = dt[b & dmask];
            if (e_kind(d) == kLink) {
                b >>= droot;
                n -= droot;
                d = dt[e_value(d) + (b & ((1u << e_extra(d)) - 1))];
            }
            if (e_kind(d) != kBase) {
                err = "invalid distance code";
                break;
            }
            len = e_len(d);
            b >>= len;
            n -= len;
            ex = e_extra(d);
            std::size_t distance = e_value(d) + (b & ((std::uint64_t(1) << ex) - 1));
            b >>= ex;
            n -= ex;
            if (distance > op) {
                err = "invalid distance too far back";
                break;
            }
            wpos = op;
            copy_match(length, distance);
            op = wpos;
        }
        // Give back the whole bytes still held (they sit just before `ip`), and clear the bits
        // above `n`.
        ip -= n >> 3;
        n &= 7;
        b &= (std::uint64_t(1) << n) - 1;
        bits = b;
        nbits = n;
        in_pos = ip;
        wpos = op;
        if (err)
            return fail(err);
        return true;
    }

    bool codes_slow()
    {
        while (phase == Phase::Codes && wpos <= wlimit) {
            if (!in_eof && in_end - in_pos >= kFastInput)
                return true; // back to the fast loop
            std::uint32_t e;
            if (!decode(*lit, e))
                return false;
            std::uint32_t kind = e_kind(e);
            if (kind == kLiteral) {
                if (overran())
                    return fail("unexpected end of compressed data");
                win[wpos++] = static_cast<std::uint8_t>(e_value(e));
                continue;
            }
            if (kind == kEnd) {
                if (overran())
                    return fail("unexpected end of compressed data");
                phase = Phase::Header;
                return true;
            }
            if (kind != kBase)
                return fail("invalid literal/length code");
            if (!need(16))
                return false;
            std::size_t length = e_value(e) + take(e_extra(e));
            std::uint32_t d;
            if (!decode(*dist, d))
                return false;
            if (e_kind(d) != kBase)
                return fail("invalid distance code");
            if (!need(14))
                return false;
            std::size_t distance = e_value(d) + take(e_extra(d));
            if (overran())
                return fail("unexpected end of compressed data");
            if (distance > wpos)
                return fail("invalid distance too far back");
            copy_match(length, distance);
        }
        return true;
    }

    // Decodes until the window is full, the stream ends or the data is bad.
    bool decode_some()
    {
        while (wpos <= wlimit) {
            switch (phase) {
            case Phase::Header:
                if (!read_header())
                    return false;
                break;
            case Phase::Stored:
                if (!copy_stored())
                    return false;
                break;
            case Phase::Codes:
                if (in_end - in_pos < kFastInput && !in_eof && !refill())
                    return false;
                if (in_end - in_pos >= kFastInput) {
                    if (!codes_fast())
                        return false;
                } else if (!codes_slow()) {
                    return false;
                }
                break;
            case Phase::Done:
            case Phase::Failed: return phase == Phase::Done;
            }
        }
        return true;
    }
};

Inflater::Inflater(InflateMode mode, InflateInput& input)
    : s_(std::make_unique<State>(mode, input))
{
}

Inflater::~Inflater() = default;

bool Inflater::finished() const { return s_->phase == State::Phase::Done && s_->rpos == s_->wpos; }

tl::expected<std::size_t, InflateError> Inflater::read(std::uint8_t* out, std::size_t n)
{
    State& s = *s_;
    for (;;) {
        if (s.rpos < s.wpos) {
            std::size_t k = std::min(n, s.wpos - s.rpos);
            std::memcpy(out, s.win.get() + s.rpos, k);
            s.rpos += k;
            return k;
        }
        if (s.phase == State::Phase::Failed)
            return tl::unexpected(s.error);
        if (s.phase == State::Phase::Done || n == 0)
            return 0;
        if (s.wpos > s.wlimit) {
            std::size_t keep = std::min(s.wpos, s.history);
            std::memmove(s.win.get(), s.win.get() + s.wpos - keep, keep);
            s.wpos = s.rpos = keep;
        }
        if (!s.decode_some() && s.rpos == s.wpos)
            return tl::unexpected(s.error);
    }
}

} // namespace kelvane::game
