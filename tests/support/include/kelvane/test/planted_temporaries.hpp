#pragma once
// What a kill during a save leaves in a folder: temporaries of our exact names (mkstemp's six
// letters or digits after a prefix), planted among names and kinds that only resemble them.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::test {

// The prefix of write_file_atomic's temporaries for `file`: "." + its name + ".".
std::string atomic_temporary_prefix(const std::filesystem::path& file);
// The prefix of the staging's cross-file-system copies.
inline constexpr std::string_view kCopyTemporaryPrefix = ".kelvane-";

class PlantedTemporaries {
public:
    // For each prefix, plants in `folder` two regular files of the exact pattern holding `content`,
    // and near misses: five or seven characters, a character mkstemp never uses, the prefix
    // without its leading dot or with one more, and a folder and a link of the exact pattern (the
    // link to a file in `outside`, which must survive).
    PlantedTemporaries(std::filesystem::path folder, const std::vector<std::string>& prefixes,
        std::filesystem::path outside, std::string_view content = "partial");

    // Expectations: every temporary of ours is gone, everything else is as planted.
    void expect_only_ours_removed() const;
    // Plants the same again, for a second point of the same test.
    void plant() const;

private:
    std::filesystem::path folder_;
    std::filesystem::path outside_;
    std::string content_;
    std::vector<std::string> ours_;
    std::vector<std::string> near_misses_;
    std::vector<std::string> folders_;
    std::vector<std::string> links_;
};

} // namespace kelvane::test
