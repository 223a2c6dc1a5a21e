#include "kelvane/core/log.hpp"
#include "kelvane/test/temp.hpp"

#include <gtest/gtest.h>
#include <regex>

namespace fs = std::filesystem;
using namespace kelvane;

namespace {
struct LogFile : ::testing::Test {
    test::TempDir dir;
    fs::path file = dir / "logs" / "kelvane-launcher.log";
    void SetUp() override { log::set_stdout(false); }
    void TearDown() override
    {
        log::close_log_file();
        log::set_stdout(true);
    }
};
} // namespace

TEST(LogRecord, LayoutIsBracketedUtcDateTimeTargetLevel)
{
    std::string r = log::format_record(log::Level::Warn, "kelvane_launcher_lib", "hello there");
    EXPECT_TRUE(std::regex_match(r, std::regex(R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[kelvane_launcher_lib\]\[WARN\] hello there)"))) << r;
    EXPECT_NE(log::format_record(log::Level::Trace, "t", "m").find("[TRACE] m"), std::string::npos);
    EXPECT_NE(log::format_record(log::Level::Error, "t", "m").find("[ERROR] m"), std::string::npos);
}

TEST_F(LogFile, CreatesFolderAndAppendsEveryLevel)
{
    ASSERT_TRUE(log::open_log_file(file));
    log::trace("a::b", "trace line");
    log::debug("a::b", "debug line");
    std::string content = test::read_text(file);
    EXPECT_NE(content.find("[a::b][TRACE] trace line\n"), std::string::npos);
    EXPECT_NE(content.find("[a::b][DEBUG] debug line\n"), std::string::npos);
}

TEST_F(LogFile, StartupRotationAtExactlyTheLimitButNotBelow)
{
    for (auto [size, kept] : { std::pair { 40'000u, false }, std::pair { 39'999u, true } }) {
        test::write_text(file, std::string(size, 'x'));
        ASSERT_TRUE(log::open_log_file(file));
        std::string content = test::read_text(file);
        EXPECT_EQ(content.size(), kept ? size : 0u) << size;
        log::close_log_file();
    }
}

TEST_F(LogFile, WriteThatWouldPassTheLimitStartsANewFile)
{
    test::write_text(file, std::string(39'999, 'x'));
    ASSERT_TRUE(log::open_log_file(file));
    log::info("t", "one");
    std::string content = test::read_text(file);
    EXPECT_EQ(content.find('x'), std::string::npos) << "old content should be gone";
    EXPECT_NE(content.find("[t][INFO] one\n"), std::string::npos);
    // Fill up to exactly the limit: the file keeps it, the next record replaces it.
    std::string line = log::format_record(log::Level::Info, "t", "one") + "\n";
    std::size_t room = 40'000 - content.size();
    std::string filler_msg(room - (line.size() - 3), 'y');
    log::info("t", "{}", filler_msg);
    EXPECT_EQ(fs::file_size(file), 40'000u);
    log::info("t", "two");
    content = test::read_text(file);
    EXPECT_EQ(content.find('y'), std::string::npos);
    EXPECT_NE(content.find("[t][INFO] two\n"), std::string::npos);
}
