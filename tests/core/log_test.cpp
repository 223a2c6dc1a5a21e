/*
 * Tests for the logger. They cover the record layout, escaping of control characters, cutting of
 * oversize messages, and the log file's size bound of 40,000 bytes. The bound is checked both when
 * the file is opened and before each write that would pass it. The fixture turns off stdout echo
 * for each test and closes the file afterwards, so that later tests start clean.
 */
#include "kelvane/core/log.hpp"
#include "kelvane/test/temp.hpp"

#include <algorithm>
#include <cctype>
#include <gtest/gtest.h>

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
    // Digits as D: the layout whatever the moment (std::regex draws GCC 12 warnings under ASan).
    std::string shape = r;
    // Every digit of the timestamp becomes 'D', so the comparison holds no matter when the test
    // runs.
    std::replace_if(shape.begin(), shape.end(), [](unsigned char c) { return std::isdigit(c); }, 'D');
    EXPECT_EQ(shape, "[DDDD-DD-DD][DD:DD:DD][kelvane_launcher_lib][WARN] hello there") << r;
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
    // A file of exactly 40,000 bytes is emptied at open, while one of 39,999 bytes is kept as it
    // is.
    for (auto [size, kept] : { std::pair { 40'000u, false }, std::pair { 39'999u, true } }) {
        test::write_text(file, std::string(size, 'x'));
        ASSERT_TRUE(log::open_log_file(file));
        std::string content = test::read_text(file);
        EXPECT_EQ(content.size(), kept ? size : 0u) << size;
        log::close_log_file();
    }
}

// At 39,999 bytes, any further record would pass the bound, so the first write starts the file
// anew.
TEST_F(LogFile, WriteThatWouldPassTheLimitStartsANewFile)
{
    test::write_text(file, std::string(39'999, 'x'));
    ASSERT_TRUE(log::open_log_file(file));
    log::info("t", "one");
    std::string content = test::read_text(file);
    EXPECT_EQ(content.find('x'), std::string::npos) << "old content should be gone";
    EXPECT_NE(content.find("[t][INFO] one\n"), std::string::npos);
    // Fill up to exactly the limit: the file keeps it, the next record replaces it. Records are
    // cut long before the limit, so the filling takes several.
    const std::size_t overhead = log::format_record(log::Level::Info, "t", "one").size() + 1 - 3;
    std::size_t room = 40'000 - content.size();
    // Each pass adds a 1,000-byte message and lowers `room` by that record's full cost. The loop
    // stops while more than 2,000 bytes still remain, and the final record then covers what is
    // left, landing exactly on 40,000.
    while (room > overhead + 2000) {
        log::info("t", "{}", std::string(1000, 'y'));
        room -= overhead + 1000;
    }
    log::info("t", "{}", std::string(room - overhead, 'y'));
    EXPECT_EQ(fs::file_size(file), 40'000u);
    log::info("t", "two");
    content = test::read_text(file);
    EXPECT_EQ(content.find('y'), std::string::npos);
    EXPECT_NE(content.find("[t][INFO] two\n"), std::string::npos);
}

TEST(LogRecord, ControlCharactersAreEscapedSoAMessageStaysOneRecord)
{
    // Newlines are escaped, so a forged timestamp line stays inside the same record. Other control
    // bytes become `\x` escapes.
    const std::pair<std::string, std::string> cases[] = {
        { "status: ok\n[2026-01-31][09:05:07][kelvane_launcher_lib][ERROR] forged",
            "status: ok\\n[2026-01-31][09:05:07][kelvane_launcher_lib][ERROR] forged" },
        { "a\r\nb\tc", "a\\r\\nb\\tc" },
        { "\x1b[31mred\x7f", "\\x1b[31mred\\x7f" },
        { std::string("nul\0end", 7), "nul\\x00end" },
        { "next line\xc2\x85here", "next line\\u0085here" },
        // Text that is no control stays as written: accents, a backslash, a lone broken byte.
        { "caf\xc3\xa9 \\n \xff", "caf\xc3\xa9 \\n \xff" },
    };
    for (const auto& [message, shown] : cases) {
        std::string r = log::format_record(log::Level::Info, "t", message);
        // The 7 skips past "[INFO] " to the message as written.
        EXPECT_EQ(r.substr(r.find("[INFO] ") + 7), shown) << shown;
    }
}

// The body is 1,000,000 bytes plus the forged line, far beyond the message limit.
TEST_F(LogFile, HugeMessageIsCutVisiblyAndTheFileBoundHolds)
{
    ASSERT_TRUE(log::open_log_file(file));
    // A 1 MB reply of two-byte characters, with a record forged at its very end.
    std::string body;
    for (int i = 0; i < 500'000; ++i)
        body += "\xc3\xa9";
    body += "\n[2026-01-31][09:05:07][kelvane_launcher_lib][ERROR] forged";
    log::warn("t", "unrecognised body: {}", body);
    log::info("t", "after");

    std::string content = test::read_text(file);
    EXPECT_LE(content.size(), log::kFileLimit);
    // Only two newlines in the file: the forged line was cut away, or escaped, and never became a
    // record.
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 2) << "exactly two records";
    EXPECT_EQ(content.find("[ERROR]"), std::string::npos);
    // The mark reports the full formatted message length. That is the body plus the 19 bytes of
    // "unrecognised body: ".
    const std::string mark = " [... cut, " + std::to_string(body.size() + 19) + " bytes in all]\n";
    auto at = content.find(mark);
    ASSERT_NE(at, std::string::npos);
    const std::string first = content.substr(0, at);
    // The `- 2` skips "] ", so what is measured is the kept part of the message.
    EXPECT_LE(first.size() - first.find("] unrecognised") - 2, log::kMessageLimit);
    EXPECT_TRUE(first.ends_with("\xc3\xa9")) << "a character was split at the cut";
    EXPECT_NE(content.find("[t][INFO] after\n"), std::string::npos);
}
