// The inflater on arbitrary bytes. The first byte picks the mode; in plain mode every outcome
// must match zlib's: the same bytes (length and CRC-32) when both finish, and failure when zlib fails.
// Deflate64 has no reference decoder, so there a read in pieces must end exactly as a whole read
// does: the same bytes, and the same error after them or the same clean end.
#include "kelvane/game/inflate.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <zlib.h>

using namespace kelvane::game;

namespace {

// Enough to slide the decoder's 1 MiB window several times; more only slows every run down.
constexpr std::size_t kOutputCap = std::size_t(4) << 20;

class BytesInput final : public InflateInput {
public:
    BytesInput(const std::uint8_t* data, std::size_t size, std::size_t chunk)
        : data_(data)
        , size_(size)
        , chunk_(chunk)
    {
    }
    std::ptrdiff_t read(std::uint8_t* buf, std::size_t cap) override
    {
        std::size_t n = std::min({ cap, chunk_, size_ - pos_ });
        std::memcpy(buf, data_ + pos_, n);
        pos_ += n;
        return static_cast<std::ptrdiff_t>(n);
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t chunk_;
    std::size_t pos_ = 0;
};

// What a decoder made of the input, up to the cap: its length and CRC-32 (keeping megabytes of
// output per run to compare them byte by byte made most runs memory traffic).
struct Outcome {
    bool ok = false; // the stream ended cleanly within the cap
    bool capped = false;
    std::size_t size = 0;
    uLong crc = crc32(0, nullptr, 0);
    const char* error = nullptr; // ours, when it failed within the cap

    // False once past the cap. Bytes past it are left out, so two decoders that hand out their
    // bytes in different portions still compare equal up to it.
    bool add(const std::uint8_t* p, std::size_t n)
    {
        capped = size + n > kOutputCap;
        n = std::min(n, kOutputCap - size);
        crc = crc32_z(crc, p, n);
        size += n;
        return !capped;
    }
};

Outcome ours(const std::uint8_t* data, std::size_t size, InflateMode mode, std::size_t chunk)
{
    BytesInput in(data, size, chunk);
    Inflater inflater(mode, in);
    Outcome out;
    std::uint8_t buf[1 << 15];
    for (;;) {
        auto r = inflater.read(buf, sizeof buf);
        if (!r) {
            out.error = r.error().message;
            return out;
        }
        if (*r == 0) {
            out.ok = true;
            return out;
        }
        if (!out.add(buf, *r))
            return out;
    }
}

Outcome zlib(const std::uint8_t* data, std::size_t size)
{
    z_stream zs {};
    inflateInit2(&zs, -MAX_WBITS);
    zs.next_in = const_cast<Bytef*>(data);
    zs.avail_in = static_cast<uInt>(size);
    Outcome out;
    unsigned char buf[1 << 15];
    int r;
    do {
        zs.next_out = buf;
        zs.avail_out = sizeof buf;
        r = inflate(&zs, Z_NO_FLUSH);
        if (!out.add(buf, sizeof buf - zs.avail_out))
            break;
    } while (r == Z_OK);
    inflateEnd(&zs);
    out.ok = r == Z_STREAM_END && !out.capped;
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::uint8_t control = data[0];
    ++data;
    --size;
    // Small input reads walk the careful path and split symbols across refills.
    if (control & 1) {
        // In pieces of 1 + (control >> 2) whatever bit 1 says: a whole read against itself would
        // check nothing.
        const Outcome whole = ours(data, size, InflateMode::Deflate64, size + 1);
        const Outcome pieces = ours(data, size, InflateMode::Deflate64, 1 + (control >> 2));
        if (whole.ok != pieces.ok || whole.capped != pieces.capped || whole.size != pieces.size
            || whole.crc != pieces.crc)
            std::abort();
        if ((whole.error == nullptr) != (pieces.error == nullptr)
            || (whole.error && std::strcmp(whole.error, pieces.error) != 0))
            std::abort();
        return 0;
    }
    const std::size_t chunk = (control & 2) ? 1 + (control >> 2) : size + 1;
    const Outcome mine = ours(data, size, InflateMode::Deflate, chunk);
    const Outcome theirs = zlib(data, size);
    if (mine.capped || theirs.capped)
        return 0;
    if (mine.ok != theirs.ok)
        std::abort();
    if (mine.ok && (mine.size != theirs.size || mine.crc != theirs.crc))
        std::abort();
    return 0;
}
