// The inflater on arbitrary bytes. The first byte picks the mode; in plain mode every outcome
// must match zlib's: the same bytes when both finish, and failure when zlib fails.
#include "kelvane/game/inflate.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <zlib.h>

using namespace kelvane::game;

namespace {

constexpr std::size_t kOutputCap = std::size_t(16) << 20;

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

// Decoded bytes up to the cap; `ok` when the stream ended cleanly within it.
std::string ours(const std::uint8_t* data, std::size_t size, InflateMode mode, std::size_t chunk, bool& ok, bool& capped)
{
    BytesInput in(data, size, chunk);
    Inflater inflater(mode, in);
    std::string out;
    std::uint8_t buf[1 << 15];
    ok = capped = false;
    for (;;) {
        auto r = inflater.read(buf, sizeof buf);
        if (!r)
            return out;
        if (*r == 0) {
            ok = true;
            return out;
        }
        out.append(reinterpret_cast<const char*>(buf), *r);
        if (out.size() > kOutputCap) {
            capped = true;
            return out;
        }
    }
}

std::string zlib(const std::uint8_t* data, std::size_t size, bool& ok, bool& capped)
{
    z_stream zs {};
    inflateInit2(&zs, -MAX_WBITS);
    zs.next_in = const_cast<Bytef*>(data);
    zs.avail_in = static_cast<uInt>(size);
    std::string out;
    unsigned char buf[1 << 15];
    int r;
    ok = capped = false;
    do {
        zs.next_out = buf;
        zs.avail_out = sizeof buf;
        r = inflate(&zs, Z_NO_FLUSH);
        out.append(reinterpret_cast<const char*>(buf), sizeof buf - zs.avail_out);
        if (out.size() > kOutputCap) {
            capped = true;
            break;
        }
    } while (r == Z_OK);
    inflateEnd(&zs);
    ok = r == Z_STREAM_END;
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
    const std::size_t chunk = (control & 2) ? 1 + (control >> 2) : size + 1;
    bool ok = false;
    bool capped = false;
    if (control & 1) {
        ours(data, size, InflateMode::Deflate64, chunk, ok, capped);
        return 0;
    }
    std::string mine = ours(data, size, InflateMode::Deflate, chunk, ok, capped);
    bool zok = false;
    bool zcapped = false;
    std::string theirs = zlib(data, size, zok, zcapped);
    if (capped || zcapped)
        return 0;
    if (ok != zok)
        std::abort();
    if (ok && mine != theirs)
        std::abort();
    return 0;
}
