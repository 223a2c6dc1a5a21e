// Extracts an archive into a game folder the way the install does and prints what the player
// would be told: the failure's text (followed by a line "keeps the download" when the install
// keeps it), or "<success>" followed by a line for each kind of link the
// report names: "outside <count> <link> -> <target>", "no folder <count> <link> -> <text>" or
// "denied <count> <link> -> <text>". The extraction tests run it as
// an unprivileged user through setpriv (root writes anywhere), as a process of its own: forking
// the multi-threaded test binary can leave the child stuck on a lock another thread held.
//   kelvane_extract_probe <game folder> <archive>
#include "kelvane/core/headless_app.hpp"
#include "kelvane/core/log.hpp"
#include "kelvane/game/extract.hpp"

#include "extract_probe.hpp"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: kelvane_extract_probe <game folder> <archive>\n");
        return 2;
    }
    // Standard output carries the answer only.
    kelvane::log::set_stdout(false);
    kelvane::HeadlessApp app(std::nullopt);
    auto r = kelvane::game::extract_game_archive(app, argv[2], argv[1]);
    if (!r) {
        std::printf("%s", r.error().text().c_str());
        if (r.error().keeps_download())
            std::printf("\n%s", kKeepsTheDownload);
        return 0;
    }
    std::printf("<success>");
    if (r->outside_link)
        std::printf("\noutside %zu %s -> %s", r->skipped_outside, r->outside_link->c_str(), r->outside_target.c_str());
    if (r->broken_link)
        std::printf("\n%s %zu %s -> %s", r->broken_denied ? "denied" : "no folder", r->skipped_broken,
            r->broken_link->c_str(), r->broken_target.c_str());
    return 0;
}
