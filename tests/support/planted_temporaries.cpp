/*
 * Plants, for each prefix, files named like the temporaries the code under test removes, next to
 * names and kinds that only resemble them, and then checks that only the former are gone. The
 * constructor builds the name lists once. plant writes them and can run again, and
 * expect_only_ours_removed checks the folder against those same lists.
 */
#include "kelvane/test/planted_temporaries.hpp"

#include "kelvane/test/temp.hpp"
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace kelvane::test {

std::string atomic_temporary_prefix(const fs::path& file) { return "." + file.filename().string() + "."; }

PlantedTemporaries::PlantedTemporaries(
    fs::path folder, const std::vector<std::string>& prefixes, fs::path outside, std::string_view content)
    : folder_(std::move(folder))
    , outside_(std::move(outside))
    , content_(content)
{
    for (const auto& p : prefixes) {
        // Both names have six characters after the prefix: one mixes cases and digits, the other
        // is all digits.
        ours_.insert(ours_.end(), { p + "aB3xYz", p + "000000" });
        // Five and seven characters, a "-" among the six, the prefix without its first character,
        // and one more leading dot.
        near_misses_.insert(near_misses_.end(),
            { p + "aB3xY", p + "aB3xYz1", p + "aB-xYz", p.substr(1) + "aB3xYz", "." + p + "aB3xYz" });
        folders_.push_back(p + "Dir123");
        links_.push_back(p + "Lnk123");
    }
    plant();
}

void PlantedTemporaries::plant() const
{
    for (const auto& name : ours_)
        write_text(folder_ / name, content_);
    for (const auto& name : near_misses_)
        write_text(folder_ / name, "keep");
    // Each folder holds a file, so a folder removed whole is also caught.
    for (const auto& name : folders_)
        write_text(folder_ / name / "inside", "keep");
    for (const auto& name : links_) {
        write_text(outside_ / name, "keep");
        std::error_code ec;
        // A second plant finds the link already there, and create_symlink fails on an existing
        // name. The ignored error covers the first plant, where nothing is there yet.
        fs::remove(folder_ / name, ec);
        fs::create_symlink(outside_ / name, folder_ / name);
    }
}

void PlantedTemporaries::expect_only_ours_removed() const
{
    // symlink_status does not follow links, so a link left under one of these names still counts
    // as left behind.
    for (const auto& name : ours_)
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder_ / name))) << "left behind: " << (folder_ / name);
    for (const auto& name : near_misses_)
        EXPECT_EQ(read_text(folder_ / name), "keep") << "not ours: " << (folder_ / name);
    for (const auto& name : folders_)
        EXPECT_EQ(read_text(folder_ / name / "inside"), "keep") << "not ours: " << (folder_ / name);
    for (const auto& name : links_) {
        EXPECT_TRUE(fs::is_symlink(folder_ / name)) << "not ours: " << (folder_ / name);
        // A cleanup that followed the link would have changed or removed this outside file.
        EXPECT_EQ(read_text(outside_ / name), "keep") << "followed: " << (folder_ / name);
    }
}

} // namespace kelvane::test
