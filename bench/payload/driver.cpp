// Benchmark driver (built with the tests, never installed): runs the signature check, the check
// followed by the extraction, or the whole staging from a loopback https server, on a given
// AppImage with a given key.
//   kelvane_payload_bench verify  APPIMAGE SIGNATURE_TEXT_FILE PUBLIC_KEY
//   kelvane_payload_bench extract APPIMAGE SIGNATURE_TEXT_FILE PUBLIC_KEY PAYLOAD_DIR MUSIC_DIR
//   kelvane_payload_bench serve   APPIMAGE SIGNATURE_TEXT_FILE VERSION
//   kelvane_payload_bench stage   BASE_URL CA_FILE PUBLIC_KEY DATA_DIR
// SIGNATURE_TEXT_FILE holds the manifest's base64 text of the .minisig file.
// `serve` answers /Client/UpdateLauncher with a manifest for /official.AppImage and serves the
// file from disk; it prints "base <url>" and "ca <file>" and runs until its standard input ends.
// `stage` runs the launcher's staging against that server into DATA_DIR (payload and music) with
// TMPDIR as the environment gives it; a separate process from the server, so its peak memory is
// the staging's alone.
#include "kelvane/api/test_seams.hpp"
#include "kelvane/core/headless_app.hpp"
#include "kelvane/core/log.hpp"
#include "kelvane/payload/official_launcher.hpp"
#include "kelvane/payload/staging.hpp"
#include "kelvane/payload/test_seams.hpp"
#include "kelvane/test/https_server.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

using namespace kelvane;
using namespace kelvane::payload;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string read_file(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

int serve(const std::string& appimage, const std::string& signature, const std::string& version)
{
    kelvane::test::HttpsServer server;
    const std::string manifest = json {
        { "version", version },
        { "platforms",
            { { "linux-x86_64", { { "url", server.url("/official.AppImage") }, { "signature", signature } } } } }
    }.dump();
    server.route("/Client/UpdateLauncher",
        [manifest](const kelvane::test::ServedRequest&) { return kelvane::test::json_reply(manifest); });
    server.route("/official.AppImage", [appimage](const kelvane::test::ServedRequest&) {
        kelvane::test::HttpReply reply;
        reply.body_file = appimage;
        return reply;
    });
    std::printf("base %s\nca %s\n", server.base_url().c_str(), kelvane::test::test_pki().ca_cert.c_str());
    std::fflush(stdout);
    for (std::string line; std::getline(std::cin, line);) { }
    return 0;
}

int stage(const char* base, const char* ca, const char* key, const char* data_dir)
{
    log::set_stdout(false);
    api::testing::set_api_base(std::string(base));
    api::testing::trust_extra_ca(ca);
    payload::testing::set_official_key(std::string(key));
    HeadlessApp app { std::filesystem::path(data_dir) };
    const auto start = std::chrono::steady_clock::now();
    const auto staged = stage_official_files(app);
    const double seconds = seconds_since(start);
    if (!staged) {
        std::printf("failed: %s\n", staged.error().text().c_str());
        return 1;
    }
    std::printf("staged=%d seconds=%.3f\n", *staged ? 1 : 0, seconds);
    return *staged ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve" && argc == 5)
        return serve(argv[2], read_file(argv[3]), argv[4]);
    if (mode == "stage" && argc == 6)
        return stage(argv[2], argv[3], argv[4], argv[5]);
    if (!((mode == "verify" && argc == 5) || (mode == "extract" && argc == 7))) {
        std::fprintf(stderr,
            "usage: %s verify|extract APPIMAGE SIGNATURE_TEXT_FILE PUBLIC_KEY [PAYLOAD_DIR MUSIC_DIR]\n"
            "       %s serve APPIMAGE SIGNATURE_TEXT_FILE VERSION\n"
            "       %s stage BASE_URL CA_FILE PUBLIC_KEY DATA_DIR\n",
            argv[0], argv[0], argv[0]);
        return 2;
    }
    const std::string text = read_file(argv[3]);

    const auto start = std::chrono::steady_clock::now();
    auto proof = verify_official_launcher_signature(argv[2], text, argv[4]);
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
