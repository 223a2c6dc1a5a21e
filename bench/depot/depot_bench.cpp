// One depot worker pass with the fake tool (the native stand-in, run as the custom compatibility
// tool) playing the scenario file given; prints the wall seconds of the pass and the number of
// progressStatus events it sent. The events are counted, not kept, so memory shows the worker's.
//   kelvane_depot_bench <stand-in> <scenario>
#include "kelvane/core/headless_app.hpp"
#include "kelvane/core/progress.hpp"
#include "kelvane/core/settings.hpp"
#include "kelvane/game/depot.hpp"
#include "kelvane/game/payload_files.hpp"
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace kelvane;

namespace {

class CountingApp : public HeadlessApp {
public:
    using HeadlessApp::HeadlessApp;
    void emit(std::string_view event, const json&) override
    {
        if (event == kProgressStatusEvent)
            ++statuses;
    }
    std::atomic<std::uint64_t> statuses { 0 };
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <stand-in> <scenario>\n", argv[0]);
        return 2;
    }
    char tmpl[] = "/tmp/kelvane-depot-bench-XXXXXX";
    if (!::mkdtemp(tmpl))
        return 2;
    const fs::path work = tmpl;
    const fs::path game = work / "game";
    fs::create_directories(game);
    std::ofstream(game / game::kInstallMarkerName) << "";
    for (auto name : game::kPayloadFileNames)
        std::ofstream(game / name) << "";
    ::setenv("KELVANE_SCENARIO", argv[2], 1);

    int rc = 0;
    {
        CountingApp app(work / "data");
        set_setting(app, "game_directory", json(game.string()));
        set_setting(app, "compat_tool", json("custom"));
        set_setting(app, "compat_custom_cmd", json(fs::absolute(argv[1]).string()));
        const auto start = std::chrono::steady_clock::now();
        auto result = game::game_file_worker(app, game::kVerifyingLabel);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!result) {
            std::fprintf(stderr, "the pass failed: %s\n", result.error().text().c_str());
            rc = 1;
        }
        std::printf("%.3f %llu\n", seconds, static_cast<unsigned long long>(app.statuses.load()));
    }
    fs::remove_all(work);
    return rc;
}
