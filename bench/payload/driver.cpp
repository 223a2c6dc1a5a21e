// Benchmark driver (built with the tests, never installed): runs the signature check, and the
// check followed by the extraction, on a given AppImage with a given key.
//   kelvane_payload_bench verify  APPIMAGE SIGNATURE_TEXT_FILE PUBLIC_KEY
//   kelvane_payload_bench extract APPIMAGE SIGNATURE_TEXT_FILE PUBLIC_KEY PAYLOAD_DIR MUSIC_DIR
// SIGNATURE_TEXT_FILE holds the manifest's base64 text of the .minisig file.
#include "kelvane/payload/official_launcher.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

using namespace kelvane::payload;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (!((mode == "verify" && argc == 5) || (mode == "extract" && argc == 7))) {
        std::fprintf(stderr, "usage: %s verify|extract APPIMAGE SIGNATURE_TEXT_FILE PUBLIC_KEY [PAYLOAD_DIR MUSIC_DIR]\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[3], std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();

    const auto start = std::chrono::steady_clock::now();
    auto proof = verify_official_launcher_signature(argv[2], text.str(), argv[4]);
    const double verify_seconds = seconds_since(start);
    if (!proof) {
        std::printf("refused: %s\n", proof.error().text().c_str());
        return 1;
    }
    if (mode == "verify") {
        std::printf("verified verify_seconds=%.3f\n", verify_seconds);
        return 0;
    }
    const auto extract_start = std::chrono::steady_clock::now();
    const auto count = extract_official_payload(*proof, argv[5], argv[6]);
    const double extract_seconds = seconds_since(extract_start);
    if (!count) {
        std::printf("failed: %s\n", count.error().c_str());
        return 1;
    }
    std::printf("files=%llu verify_seconds=%.3f extract_seconds=%.3f\n", static_cast<unsigned long long>(*count),
        verify_seconds, extract_seconds);
    return 0;
}
