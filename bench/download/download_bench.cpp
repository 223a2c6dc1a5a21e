// kelvane_download_bench serve <file> <ready-file>   serve <file> at /game.zip from the loopback
//                                                    https server until standard input closes;
//                                                    writes "<address> <CA file>" to <ready-file>
// kelvane_download_bench fetch <address> <CA file> <game folder>
//                                                    download it with our download stage
#include "kelvane/api/test_seams.hpp"
#include "kelvane/core/headless_app.hpp"
#include "kelvane/core/log.hpp"
#include "kelvane/game/download.hpp"
#include "kelvane/test/https_server.hpp"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

namespace fs = std::filesystem;
using namespace kelvane;

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "serve") == 0) {
        const fs::path file = argv[2];
        test::HttpsServer server;
        server.route("/game.zip", [file](const test::ServedRequest& r) { return test::file_reply(r, file); });
        {
            std::ofstream ready(std::string(argv[3]) + ".tmp");
            ready << server.url("/game.zip") << " " << test::test_pki().ca_cert.string() << "\n";
        }
        fs::rename(std::string(argv[3]) + ".tmp", argv[3]);
        // Lives until the script closes our standard input.
        std::string line;
        while (std::getline(std::cin, line)) { }
        return 0;
    }
    if (argc == 5 && std::strcmp(argv[1], "fetch") == 0) {
        log::set_stdout(false);
        api::testing::trust_extra_ca(argv[3]);
        const fs::path game = argv[4];
        fs::create_directories(game);
        HeadlessApp app(game.parent_path() / "data");
        auto archive = game::download_game_archive(app, game, "bench", argv[2]);
        if (!archive) {
            std::fprintf(stderr, "%s\n", archive.error().text().c_str());
            return 1;
        }
        return 0;
    }
    std::fprintf(stderr, "usage: %s serve <file> <ready-file> | fetch <address> <CA file> <game folder>\n", argv[0]);
    return 2;
}
