/*
 * Exercises the settings readers and writers of a HeadlessApp whose data folder sits inside a
 * FakeHome, writing storage.json first when a test needs content. Reads go through game_dir,
 * setting_string, setting_bool and setting_number, writes through set_setting, and the shared
 * store is reached through app->stores() and open_settings_store. The tests pin down defaults, how
 * blank or wrongly typed values fall back, where the data folder resolves, how saves reach disk,
 * how a damaged store is kept aside, which leftover temporaries are removed on opening, and that
 * delayed and concurrent writes all land.
 */
#include "kelvane/core/headless_app.hpp"
#include "kelvane/core/settings.hpp"
#include "kelvane/test/planted_temporaries.hpp"
#include "kelvane/test/temp.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;
using namespace kelvane;

namespace {
struct Settings : ::testing::Test {
    test::FakeHome home;
    // Valid only because home is declared first: members initialise in declaration order, so
    // app_data() is usable here.
    fs::path store_file = home.app_data() / "storage.json";
    std::unique_ptr<HeadlessApp> app;
    // The content is written before the app is made, so the app meets it on its first read;
    // nullopt leaves any file already there, which a second start uses to act as a later launch.
    void start(std::optional<std::string> content = std::nullopt)
    {
        if (content)
            test::write_text(store_file, *content);
        app = std::make_unique<HeadlessApp>();
    }
};
} // namespace

TEST_F(Settings, DefaultsWithoutAStoreFile)
{
    start();
    EXPECT_EQ(launcher_data_dir(*app), home.app_data());
    EXPECT_EQ(game_dir(*app), home.app_data() / "game");
    EXPECT_EQ(music_dir(*app), home.app_data() / "music");
    EXPECT_TRUE(setting_bool(*app, "autorun_steam", true));
    EXPECT_DOUBLE_EQ(setting_number(*app, "current_volume", 0.2), 0.2);
    // Reading a default never writes it back; the file appears only once something is set.
    EXPECT_FALSE(fs::exists(store_file)) << "reading must not create the file";
}

TEST_F(Settings, ValueRulesOfTheReaders)
{
    // After trimming Unicode white space, text that is left empty counts as unset, so U+00A0,
    // U+2003 and U+3000 behave like ASCII blanks. A value of the wrong JSON type reads as absent
    // rather than converted, so "false" keeps the bool default true and "0.5" keeps the number
    // default 0.2, while the integer 1 reads as 1.0.
    start(R"({
      "game_directory": "  /games/kelvane dir \u00a0",
      "music_directory": "   ",
      "compat_tool": 5,
      "wine_path": "\u2003\u3000",
      "autorun_steam": "false",
      "sound_is_muted": true,
      "current_volume": 1,
      "discord_client_id": "0.5"
    })");
    EXPECT_EQ(game_dir(*app), fs::path("/games/kelvane dir"));
    EXPECT_EQ(music_dir(*app), home.app_data() / "music");
    EXPECT_EQ(setting_string(*app, "compat_tool"), std::nullopt);
    EXPECT_EQ(setting_string(*app, "wine_path"), std::nullopt) << "Unicode blanks only";
    EXPECT_EQ(setting_string(*app, "missing"), std::nullopt);
    EXPECT_TRUE(setting_bool(*app, "autorun_steam", true)) << "a string is not a boolean";
    EXPECT_TRUE(setting_bool(*app, "sound_is_muted", false));
    EXPECT_DOUBLE_EQ(setting_number(*app, "current_volume", 0.2), 1.0);
    EXPECT_DOUBLE_EQ(setting_number(*app, "discord_client_id", 0.2), 0.2);
}

TEST_F(Settings, RelativeXdgDataHomeCountsAsUnset)
{
    home.env().set("XDG_DATA_HOME", "relative/data");
    start();
    EXPECT_EQ(launcher_data_dir(*app), home.home() / ".local/share/cc.kelvane.launcher.community");
    // Changed after start and still honoured: the data folder is resolved on each call, not fixed
    // when the app starts.
    home.env().set("XDG_DATA_HOME", "/opt/xdg");
    EXPECT_EQ(launcher_data_dir(*app), fs::path("/opt/xdg/cc.kelvane.launcher.community"));
}

TEST_F(Settings, UnresolvableDataFolderWritesNothingToTheWorkingFolder)
{
    // As on a machine with neither an absolute XDG_DATA_HOME nor a home folder.
    struct Homeless : HeadlessApp {
        std::optional<fs::path> resolve_app_data_dir() const override { return std::nullopt; }
    } homeless;
    test::TempDir cwd;
    // Moving into an empty temporary folder makes any write to "." show in the is_empty check.
    fs::path old = fs::current_path();
    fs::current_path(cwd.path());
    EXPECT_EQ(launcher_data_dir(homeless), fs::path("."));
    EXPECT_EQ(game_dir(homeless), fs::path("./game"));
    set_setting(homeless, "compat_tool", "proton");
    // With no data folder the set is neither written to "." nor kept in memory, so the read after
    // it is still empty.
    EXPECT_EQ(setting_string(homeless, "compat_tool"), std::nullopt);
    EXPECT_TRUE(fs::is_empty(cwd.path())) << "nothing may land in the working folder";
    fs::current_path(old);
}

TEST_F(Settings, SetSavesAtOnceAndKeepsUnknownKeys)
{
    start(R"({"their_key": [1, 2], "music_is_playing": true})");
    // No explicit save is needed, and the file is rewritten from the whole store, so their_key,
    // which the program never reads, survives.
    set_setting(*app, "sound_is_muted", true);
    json on_disk = json::parse(test::read_text(store_file));
    EXPECT_EQ(on_disk["sound_is_muted"], true);
    EXPECT_EQ(on_disk["their_key"], json({ 1, 2 }));
    // Masking with 0777 drops the file-type bits of st_mode, leaving only the permission bits to
    // compare with rw-r--r--.
    struct stat st {};
    ASSERT_EQ(::stat(store_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(Settings, PageAndProgramShareOneOpenStore)
{
    start();
    // The page opens first, without a save delay, the way its settings hook does.
    auto page = app->stores().open("storage.json", std::nullopt);
    ASSERT_TRUE(page);
    auto program = open_settings_store(*app);
    ASSERT_TRUE(program);
    // Both handles point at one object, so a set through either is seen by the other without
    // reloading.
    EXPECT_EQ(page->get(), program->get());
    (*page)->set("compat_tool", "proton");
    EXPECT_EQ(setting_string(*app, "compat_tool"), "proton");
    set_setting(*app, "music_is_playing", false);
    EXPECT_EQ((*page)->get("music_is_playing"), json(false));
    ASSERT_TRUE((*page)->save());
    json on_disk = json::parse(test::read_text(store_file));
    EXPECT_EQ(on_disk["compat_tool"], "proton");
    // One save writes both keys because a single in-memory store lies behind both handles.
    EXPECT_EQ(on_disk["music_is_playing"], false) << "the page's save keeps the program's key";
}

TEST_F(Settings, DamagedStoreIsKeptBesideBeforeStartingEmpty)
{
    // Two kinds of damage: JSON cut short, and valid JSON that is an array rather than an object.
    for (std::string bad : { "{ \"game_directory\": \"/my/games\", ", "[1,2,3]" }) {
        fs::remove_all(home.app_data());
        start(bad);
        EXPECT_EQ(game_dir(*app), home.app_data() / "game");
        // The damaged bytes are copied beside the store unchanged and the store starts empty, so
        // game_dir falls back to its default.
        EXPECT_EQ(test::read_text(home.app_data() / "storage.json.bad"), bad);
        set_setting(*app, "autorun_steam", false);
        // After the first set the file holds that key alone; nothing of the damaged content is
        // carried over.
        EXPECT_EQ(json::parse(test::read_text(store_file)), json({ { "autorun_steam", false } }));
        // A later start with the same damage keeps one copy, not one per start.
        test::write_text(store_file, bad);
        start();
        EXPECT_FALSE(fs::exists(home.app_data() / "storage.json.bad.1"));
    }
}

TEST_F(Settings, OpeningTheStoreRemovesTemporariesOfKilledSavesAndNothingElse)
{
    // What a save killed before its rename leaves: our own temporary name, a partial object.
    const fs::path dir = home.app_data();
    // Stale names are a dot, the store's name or its .bad copy's, a dot, then exactly six letters
    // or digits, the shape of an mkstemp suffix.
    const std::vector<std::string> stale { ".storage.json.aB3xYz", ".storage.json.000000", ".storage.json.bad.aB3xYz" };
    // Each decoy misses that shape one way: a suffix of five, seven or three characters, a hyphen
    // in it, no leading dot, another name or middle part before it, no dot before it, or the kept
    // copy's plain name.
    const std::vector<std::string> decoys { ".storage.json.aB3xY", ".storage.json.aB3xYz1", ".storage.json.aB-xYz",
        ".storage.json.bad", "storage.json.aB3xYz", ".other.json.aB3xYz", ".storage.json.old.aB3xYz",
        ".storage.jsonaaB3xYz", "storage.json.bad" };
    for (const auto& name : stale)
        test::write_text(dir / name, "{ \"game_direc");
    for (const auto& name : decoys)
        test::write_text(dir / name, "keep");
    // Same name, not a file mkstemp makes: a folder, and a link whose target must survive too.
    fs::create_directories(dir / ".storage.json.Folder" / "inside");
    test::write_text(home.home() / "target", "keep");
    // The target lies outside the data folder, so the last check shows the link was not followed.
    fs::create_symlink(home.home() / "target", dir / ".storage.json.Link00");

    start(R"({ "game_directory": "/my/games" })");
    EXPECT_EQ(game_dir(*app), fs::path("/my/games"));
    for (const auto& name : stale)
        EXPECT_FALSE(fs::exists(dir / name)) << name;
    for (const auto& name : decoys)
        EXPECT_EQ(test::read_text(dir / name), "keep") << name;
    EXPECT_TRUE(fs::is_directory(dir / ".storage.json.Folder" / "inside"));
    EXPECT_TRUE(fs::is_symlink(dir / ".storage.json.Link00"));
    EXPECT_EQ(test::read_text(home.home() / "target"), "keep");
}

// A kill while a damaged store was kept beside it leaves the copy's temporary. Opening the store
// removes it, the next copy's too once the first exists, with its own and nothing that only
// looks like one; a store still damaged is then kept as before.
TEST_F(Settings, OpeningTheStoreRemovesTemporariesOfKilledDamagedCopiesAndNothingElse)
{
    const fs::path dir = home.app_data();
    const std::string damaged = "{ \"game_directory\": ";
    // Three outcomes: a store that loads, a store still damaged with no copy yet, and one still
    // damaged whose .bad slot already holds an earlier copy, so the new copy becomes .bad.1.
    const struct {
        const char* name;
        std::string store;
        std::optional<std::string> earlier_copy;
        std::vector<std::string> files; // whose temporaries are planted
        std::optional<std::string> kept_as;
    } rows[] = {
        { "whole store", R"({ "game_directory": "/my/games" })", std::nullopt, { "storage.json", "storage.json.bad" },
            std::nullopt },
        { "still damaged", damaged, std::nullopt, { "storage.json", "storage.json.bad" }, "storage.json.bad" },
        { "damaged, another copy kept before", damaged, "[1]", { "storage.json", "storage.json.bad", "storage.json.bad.1" },
            "storage.json.bad.1" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from nothing, so files planted for one row cannot count for the next.
        fs::remove_all(dir);
        test::TempDir outside { "kelvane-outside" };
        std::vector<std::string> prefixes;
        for (const auto& f : row.files)
            prefixes.push_back(test::atomic_temporary_prefix(dir / f));
        const test::PlantedTemporaries planted(dir, prefixes, outside.path(), damaged);
        if (row.earlier_copy)
            test::write_text(dir / "storage.json.bad", *row.earlier_copy);

        start(row.store);
        // A row that keeps a copy has a damaged store, which reads as empty, so game_dir falls
        // back to its default.
        EXPECT_EQ(game_dir(*app), row.kept_as ? dir / "game" : fs::path("/my/games"));
        planted.expect_only_ours_removed();
        if (row.kept_as) {
            EXPECT_EQ(test::read_text(dir / *row.kept_as), damaged);
        }
        if (row.earlier_copy) {
            EXPECT_EQ(test::read_text(dir / "storage.json.bad"), *row.earlier_copy);
        }
    }
}

TEST_F(Settings, DelayedSaveWritesAfterTheDelay)
{
    start();
    // A separate store with a 20 ms save delay, so set only schedules the write.
    auto store = app->stores().open("other.json", std::chrono::milliseconds(20));
    ASSERT_TRUE(store);
    (*store)->set("k", 1);
    // Polls up to 200 times at 10 ms, about two seconds, for the delayed write to appear.
    for (int i = 0; i < 200 && !fs::exists(home.app_data() / "other.json"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(json::parse(test::read_text(home.app_data() / "other.json")), json({ { "k", 1 } }));
}

TEST_F(Settings, FirstSetsFromSeveralThreadsOnADelayedStoreAllLand)
{
    // The page's store commands run on the main thread while tasks write settings; the first
    // writes of a store with a save delay meet there.
    start();
    constexpr int kThreads = 8;
    // A fresh file name each round gives a fresh store, so each round's eight sets are that
    // store's first writes.
    for (int round = 0; round < 100; ++round) {
        std::string name = "race-" + std::to_string(round) + ".json";
        auto store = app->stores().open(name, std::chrono::milliseconds(5));
        ASSERT_TRUE(store);
        std::atomic<int> ready { 0 };
        std::atomic<bool> go { false };
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                // Each thread checks in and spins until go, so the eight sets start as close
                // together as the scheduler allows.
                ++ready;
                while (!go)
                    std::this_thread::yield();
                (*store)->set("k" + std::to_string(i), i);
            });
        while (ready < kThreads)
            std::this_thread::yield();
        go = true;
        for (auto& t : threads)
            t.join();
        // Saving after the joins writes whatever the store holds, so a set lost in the race shows
        // as fewer than eight keys.
        ASSERT_TRUE((*store)->save());
        json on_disk = json::parse(test::read_text(home.app_data() / name));
        EXPECT_EQ(on_disk.size(), std::size_t(kThreads)) << on_disk.dump();
    }
}
