/*
 * Tests labelled_number, which finds a label followed by a colon, blank space and a signed decimal
 * number in a tool's text report and returns that number as an int, or nullopt. The first test
 * reads a window report laid out as xwininfo prints it, and the second walks a table of short
 * texts, each with the result expected for the label "Width".
 */
#include "kelvane/test/labelled_number.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <string>

using kelvane::test::labelled_number;

namespace {
// As xwininfo prints a window.
const std::string kWindowInfo = "\n"
                                "xwininfo: Window id: 0x1a00003 \"Kelvane Launcher\"\n"
                                "\n"
                                "  Absolute upper-left X:  410\n"
                                "  Absolute upper-left Y:  -200\n"
                                "  Relative upper-left X:  0\n"
                                "  Relative upper-left Y:  0\n"
                                "  Width: 1100\n"
                                "  Height: 680\n"
                                "  Depth: 24\n"
                                "  Border width: 0\n"
                                "  Map State: IsViewable\n"
                                "  -geometry 1100x680+410-200\n";
}

TEST(LabelledNumber, ReadsTheSignedNumberAfterTheLabelInAToolsReport)
{
    EXPECT_EQ(labelled_number(kWindowInfo, "Absolute upper-left X"), 410);
    // A window above the screen's top edge has a negative position, which must come back signed
    // and not as a failure.
    EXPECT_EQ(labelled_number(kWindowInfo, "Absolute upper-left Y"), -200);
    EXPECT_EQ(labelled_number(kWindowInfo, "Width"), 1100);
    EXPECT_EQ(labelled_number(kWindowInfo, "Height"), 680);
    // "Map State" is followed by a word and not a number, and "Colormap" does not appear in the
    // report, so both give nullopt.
    EXPECT_EQ(labelled_number(kWindowInfo, "Map State"), std::nullopt);
    EXPECT_EQ(labelled_number(kWindowInfo, "Colormap"), std::nullopt);
}

TEST(LabelledNumber, TakesTheFirstPlaceWhereLabelColonBlankAndNumberFollow)
{
    // The table fixes the rules: the label must match whole and in the same case, and at least one
    // blank (space, tab or newline) must follow the colon. Only a "-" placed directly before the
    // digits is taken, and text after the digits is ignored. A failed place is skipped for a later
    // one, and anything past int's range gives nullopt instead of wrapping.
    struct Case {
        std::string text;
        std::optional<int> number;
    } cases[] = {
        { "Width: 12px", 12 },
        { "Width:\n\t 7", 7 },
        { "Width: 0", 0 },
        { "Widths: 3\nWidth: 4", 4 },
        { "Width 3\nWidth: 4", 4 },
        { "Width: none\nWidth: 5", 5 },
        { "Width: -\nWidth: 6", 6 },
        { "Width: +8", std::nullopt },
        { "Width:9", std::nullopt },
        { "Width: --9", std::nullopt },
        { "Width: - 9", std::nullopt },
        { "Width:", std::nullopt },
        { "Width", std::nullopt },
        { "width: 9", std::nullopt },
        { "", std::nullopt },
        { "Width: 2147483647", std::numeric_limits<int>::max() },
        { "Width: -2147483648", std::numeric_limits<int>::min() },
        { "Width: 2147483648", std::nullopt },
    };
    // The text is printed with each failure so the case that failed can be told apart.
    for (const auto& c : cases)
        EXPECT_EQ(labelled_number(c.text, "Width"), c.number) << testing::PrintToString(c.text);
}
