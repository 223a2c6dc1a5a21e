// The zip container reader on arbitrary bytes: end records, ZIP64 records, central headers,
// local headers, and a bounded read of every entry through its decoder.
#include "kelvane/game/zip.hpp"

#include <cstdint>
#include <vector>

using namespace kelvane::game;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    MemorySource src({ data, size });
    auto entries = read_central_directory(src);
    if (!entries)
        return 0;
    std::vector<std::uint8_t> buf(64 << 10);
    std::size_t opened = 0;
    for (const ZipEntry& e : *entries) {
        (void)e.is_directory();
        (void)e.permission_bits();
        if (++opened > 16)
            break;
        auto reader = open_zip_entry(src, e);
        if (!reader)
            continue;
        // Bounded: a small input may announce gigabytes.
        std::size_t total = 0;
        while (total < (std::size_t(4) << 20)) {
            auto r = (*reader)->read(buf.data(), buf.size());
            if (!r || *r == 0)
                break;
            total += *r;
        }
    }
    return 0;
}
