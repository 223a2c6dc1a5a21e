#include "kelvane/core/text.hpp"

#include <cerrno>
#include <gtest/gtest.h>

using namespace kelvane;

namespace {
const std::string kR = "\xef\xbf\xbd"; // U+FFFD
}

TEST(Utf8, StrictValidityRejectsOverlongSurrogateAndOutOfRangeForms)
{
    struct Case {
        std::string bytes;
        bool valid;
    } cases[] = {
        { "", true },
        { "plain ascii", true },
        { "caf\xc3\xa9 \xe2\x82\xac \xf0\x90\x8d\x88", true },
        { "\xed\x9f\xbf", true }, // U+D7FF, last before the surrogates
        { "\xee\x80\x80", true }, // U+E000, first after them
        { "\xf4\x8f\xbf\xbf", true }, // U+10FFFF
        { "\xc0\x80", false }, // overlong NUL
        { "\xc1\xbf", false }, // overlong
        { "\xe0\x80\xaf", false }, // overlong "/"
        { "\xf0\x80\x80\xaf", false }, // overlong "/"
        { "\xed\xa0\x80", false }, // U+D800, a surrogate
        { "\xed\xbf\xbf", false }, // U+DFFF
        { "\xf4\x90\x80\x80", false }, // past U+10FFFF
        { "\xf5\x80\x80\x80", false },
        { "\xff", false },
        { "\x80", false },
        { "\xe2\x82", false }, // cut short
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Utf8, ReplacementGivesValidTextWithOneMarkPerMaximalInvalidPart)
{
    struct Case {
        std::string bytes;
        std::string replaced;
    } cases[] = {
        { "ok \xc3\xa9", "ok \xc3\xa9" },
        { "a\xffz", "a" + kR + "z" },
        { "a\xe2\x82z", "a" + kR + "z" }, // a cut sequence is one part
        { "\xf0\x9f\x98", kR }, // cut at the end
        { "\xc0\x80", kR + kR }, // C0 never starts a sequence
        { "\xed\xa0\x80", kR + kR + kR }, // ED A0 is no valid start
        { "\xf4\x90\x80\x80", kR + kR + kR + kR },
        { "\xe0\x80\xaf/", kR + kR + kR + "/" },
    };
    for (const auto& c : cases) {
        std::string out = replace_invalid_utf8(c.bytes);
        EXPECT_EQ(out, c.replaced) << testing::PrintToString(c.bytes);
        EXPECT_TRUE(is_valid_utf8(out)) << testing::PrintToString(c.bytes);
    }
}

TEST(Utf8, SequenceLengthAtAPositionFollowsTheStrictRules)
{
    const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb5\xc0\xaf\xed\xa0\x80\xe2\x82";
    EXPECT_EQ(utf8_sequence_length(text, 0), 1u); // "a"
    EXPECT_EQ(utf8_sequence_length(text, 1), 2u); // U+00E9
    EXPECT_EQ(utf8_sequence_length(text, 2), 0u); // a continuation byte starts nothing
    EXPECT_EQ(utf8_sequence_length(text, 3), 3u); // U+20AC
    EXPECT_EQ(utf8_sequence_length(text, 6), 4u); // U+1F3B5
    EXPECT_EQ(utf8_sequence_length(text, 10), 0u); // overlong
    EXPECT_EQ(utf8_sequence_length(text, 12), 0u); // surrogate
    EXPECT_EQ(utf8_sequence_length(text, 15), 0u); // cut at the end
    EXPECT_EQ(utf8_sequence_length(text, text.size()), 0u); // past the end
}

TEST(Utf8, TrimsUnicodeWhiteSpaceAtBothEndsOrAtTheStart)
{
    struct Case {
        std::string text;
        std::string both;
        std::string start;
    } cases[] = {
        { "", "", "" },
        { " \t\r\n", "", "" },
        { "\xc2\xa0 x y \xe3\x80\x80\n", "x y", "x y \xe3\x80\x80\n" },
        { "\xe2\x80\x83\"installdir\"\t\"dir\" ", "\"installdir\"\t\"dir\"", "\"installdir\"\t\"dir\" " },
        { "\xe2\x80\x8b" "x", "\xe2\x80\x8b" "x", "\xe2\x80\x8b" "x" }, // zero width space is no white space
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_unicode(c.text), c.both) << testing::PrintToString(c.text);
        EXPECT_EQ(trim_unicode_start(c.text), c.start) << testing::PrintToString(c.text);
    }
}

TEST(OsErrorText, SystemDescriptionThenTheNumber)
{
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
    EXPECT_EQ(os_error_text(EISDIR), "Is a directory (os error 21)");
}
