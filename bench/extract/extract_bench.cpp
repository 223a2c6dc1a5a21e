// kelvane_extract_bench extract <archive> <destination>   extract with our reader
// kelvane_extract_bench gen <folder> <MiB>                  write the benchmark's input files
#include "kelvane/core/headless_app.hpp"
#include "kelvane/core/log.hpp"
#include "kelvane/game/extract.hpp"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace fs = std::filesystem;

namespace {

// Text-like data (words from a small vocabulary, numbers), compressing roughly 3:1 with deflate.
void write_text(const fs::path& file, std::size_t bytes, std::uint32_t seed)
{
    // The vocabulary has 20 entries, which `r % 20` below depends on; adding a word means changing
    // that modulus too.
    static const char* words[] = { "the ", "quarrion ", "kelvane ", "archive ", "of ", "game ", "texture ", "mesh ",
        "shader ", "level ", "sound ", "bank ", "and ", "data ", "pak ", "client ", "\n", "= ", "{ ", "} " };
    // A fixed seed per file makes every `gen` run write the same bytes, so runs of the benchmark
    // can be compared.
    std::mt19937 rng(seed);
    std::ofstream out(file, std::ios::binary);
    std::string buf;
    std::size_t written = 0;
    while (written < bytes) {
        buf.clear();
        // Each chunk is fresh text drawn from the continuing generator, at least 1 MiB long: it
        // stops only once the threshold is crossed, so it usually ends a word past it.
        while (buf.size() < (1 << 20)) {
            std::uint32_t r = rng();
            buf += words[r % 20];
            // Other bits of the same draw decide that about one word in seven is followed by a
            // number below 100000.
            if ((r >> 8) % 7 == 0)
                buf += std::to_string((r >> 12) % 100000) + " ";
        }
        // The last chunk is cut to the bytes still owed. For bytes = 1.5 MiB, the first write
        // takes the whole first chunk, and the second takes only what remains of the 1.5 MiB.
        std::size_t n = std::min(buf.size(), bytes - written);
        out.write(buf.data(), static_cast<std::streamsize>(n));
        written += n;
    }
}

void write_random(const fs::path& file, std::size_t bytes, std::uint32_t seed)
{
    std::mt19937_64 rng(seed);
    std::ofstream out(file, std::ios::binary);
    // 1 << 17 values of 8 bytes each make a 1 MiB buffer, refilled from the generator before every
    // write.
    std::vector<std::uint64_t> buf(1 << 17);
    std::size_t written = 0;
    while (written < bytes) {
        for (auto& v : buf)
            v = rng();
        std::size_t n = std::min(buf.size() * 8, bytes - written);
        out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
        written += n;
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "extract") == 0) {
        kelvane::log::set_stdout(false);
        // The app's data folder is the system temporary directory.
        kelvane::HeadlessApp app(fs::temp_directory_path());
        fs::create_directories(argv[3]);
        auto r = kelvane::game::extract_game_archive(app, argv[2], argv[3]);
        if (!r) {
            std::fprintf(stderr, "%s\n", r.error().text().c_str());
            return 1;
        }
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "gen") == 0) {
        // Two thirds text in several files (one of them large), one third random bytes.
        fs::path dir = argv[2];
        // MiB are turned into bytes by shifting. With 300 MiB, text-large gets 100 MiB, each of
        // the 16 text files 6.25 MiB, random-large 75 MiB and each of the 64 DLLs 300/12/64 MiB,
        // so the thirds, quarter and twelfth add up to the whole, less integer-division
        // remainders.
        std::size_t total = std::stoull(argv[3]) << 20;
        fs::create_directories(dir / "Content/Paks");
        fs::create_directories(dir / "Binaries/Win64");
        write_text(dir / "Content/Paks/text-large.pak", total / 3, 1);
        for (int i = 0; i < 16; ++i)
            write_text(dir / "Content" / ("text-" + std::to_string(i) + ".txt"), total / 3 / 16, 10 + i);
        write_random(dir / "Content/Paks/random-large.pak", total / 4, 2);
        for (int i = 0; i < 64; ++i)
            write_random(dir / "Binaries/Win64" / ("bin-" + std::to_string(i) + ".dll"), total / 12 / 64, 100 + i);
        return 0;
    }
    // Any other arguments print the usage and exit with status 2, separate from extraction's 1.
    std::fprintf(stderr, "usage: %s extract <archive> <destination> | gen <folder> <MiB>\n", argv[0]);
    return 2;
}
