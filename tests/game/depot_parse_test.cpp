// The depot tool's output: how lines are cut from its streams and what each line shows, on an
// injected clock.
#include "kelvane/core/headless_app.hpp"
#include "kelvane/game/depot.hpp"
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace kelvane::game {
namespace {

    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;

    // One line fed to parse_depot_progress at a set clock reading, in milliseconds from the case's
    // start.
    struct Step {
        int at_ms; // clock reading when the line is handled
        std::string line;
    };
    // phase and recent are checked after the last step; recent is compared only when a case gives
    // it.
    struct ParseCase {
        std::string name;
        std::vector<Step> steps;
        std::vector<json> shown; // every progressStatus sent, in order
        std::string phase = "Downloading";
        std::vector<std::string> recent = {};
    };

    // U+FFFD in UTF-8, what each invalid sequence becomes.
    std::string fffd = "\xef\xbf\xbd";

    // Counts may carry blanks around them and a plus sign, up to 18446744073709551615; a minus, 21
    // digits, an inner blank or a missing third piece make the line plain text, shown whole with
    // the stored counts. Validating as the exact first word sets the phase Verifying,
    // Pre-allocating after leading blanks sets Allocating space for; lower case or a glued suffix
    // does neither.
    TEST(DepotProgressParsing, LinesShowAsTheToolMeansThem)
    {
        // A progress line count!!!!!total!!!!!path shows as the phase plus the path's last
        // component, but only 50 ms or more after the last status sent; sooner, its counts are
        // just stored. First case: a.pak at 0 ms shows (1, 10), b.pak at 10 ms is stored, and
        // Working at 20 ms shows with the stored (2, 10).
        const std::vector<ParseCase> cases = {
            { "first progress shows at once, a second one 10 ms later is only stored and shows with the next status",
                { { 0, "1!!!!!10!!!!!a.pak" }, { 10, "2!!!!!10!!!!!b.pak" }, { 20, "Working" } },
                { { 1, 10, "Downloading a.pak" }, { 2, 10, "Working" } }, "Downloading", { "Working" } },
            { "progress 50 ms after a status shows the last component of a Windows path",
                { { 0, "Status" }, { 50, "1200!!!!!5000!!!!!C:\\game\\Content\\Paks\\data.pak" } },
                { { 0, 0, "Status" }, { 1200, 5000, "Downloading data.pak" } }, "Downloading", { "Status" } },
            { "progress 49 ms after a status is held back", { { 0, "Status" }, { 49, "1!!!!!2!!!!!f" } },
                { { 0, 0, "Status" } }, "Downloading", { "Status" } },
            { "a clock reading earlier than the last status shows nothing",
                { { 100, "Status" }, { 50, "1!!!!!2!!!!!f" } }, { { 0, 0, "Status" } }, "Downloading", { "Status" } },
            { "counts with blanks around them, a plus sign, the largest count, a Unix path",
                { { 0, " 12 !!!!! 40 !!!!!dir/f" }, { 100, "+7!!!!!9!!!!!x" },
                    { 200, "18446744073709551615!!!!!18446744073709551615!!!!!/a/b/big.pak" } },
                { { 12, 40, "Downloading f" }, { 7, 9, "Downloading x" },
                    { 18446744073709551615ull, 18446744073709551615ull, "Downloading big.pak" } } },
            { "an empty third piece leaves the phase and one blank; pieces past the third are ignored",
                { { 0, "1!!!!!2!!!!!" }, { 100, "3!!!!!4!!!!!a/b.pak!!!!!junk" } },
                { { 1, 2, "Downloading " }, { 3, 4, "Downloading b.pak" } } },
            { "lines that are not progress show whole with the stored counts",
                { { 0, "5!!!!!6!!!!!f" }, { 100, "12!!!!!40" }, { 101, "-1!!!!!40!!!!!x" },
                    { 102, "123456789012345678901!!!!!40!!!!!x" }, { 103, "+!!!!!1!!!!!x" },
                    { 104, "1 2!!!!!3!!!!!x" } },
                { { 5, 6, "Downloading f" }, { 5, 6, "12!!!!!40" }, { 5, 6, "-1!!!!!40!!!!!x" },
                    { 5, 6, "123456789012345678901!!!!!40!!!!!x" }, { 5, 6, "+!!!!!1!!!!!x" },
                    { 5, 6, "1 2!!!!!3!!!!!x" } },
                "Downloading",
                { "-1!!!!!40!!!!!x", "123456789012345678901!!!!!40!!!!!x", "+!!!!!1!!!!!x", "1 2!!!!!3!!!!!x" } },
            { "Validating and Pre-allocating set the phase by the exact first word only",
                { { 0, "Validating 1234 files" }, { 60, "1!!!!!2!!!!!f" }, { 61, "validating again" },
                    { 62, "Validatingfoo" }, { 200, "3!!!!!4!!!!!g" }, { 201, "  Pre-allocating\tspace" },
                    { 300, "5!!!!!6!!!!!h" } },
                { { 0, 0, "Validating 1234 files" }, { 1, 2, "Verifying f" }, { 1, 2, "validating again" },
                    { 1, 2, "Validatingfoo" }, { 3, 4, "Verifying g" }, { 3, 4, "  Pre-allocating\tspace" },
                    { 5, 6, "Allocating space for h" } },
                "Allocating space for", { "validating again", "Validatingfoo", "  Pre-allocating\tspace" } },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            HeadlessApp app;
            const Clock::time_point base = Clock::now();
            Clock::time_point now = base;
            // The clock is a lambda over now, so setting now before each step decides the time the
            // parser sees.
            DepotProgress progress(app, [&now] { return now; });
            for (const auto& step : c.steps) {
                now = base + std::chrono::milliseconds(step.at_ms);
                parse_depot_progress(progress, step.line);
            }
            std::vector<json> shown;
            for (const auto& e : app.events_named("progressStatus"))
                shown.push_back(e.payload);
            EXPECT_EQ(shown, c.shown);
            EXPECT_EQ(progress.phase, c.phase);
            if (!c.recent.empty()) {
                // recent_lines keeps only the last three lines, so the expected list is cut to its
                // last min(3, n) entries.
                EXPECT_EQ(std::vector<std::string>(progress.recent_lines.begin(), progress.recent_lines.end()),
                    std::vector<std::string>(
                        c.recent.end() - std::min<std::size_t>(3, c.recent.size()), c.recent.end()));
            }
        }
    }

    // Runs forward_progress over a pipe fed with `bytes` and answers the lines it sent.
    std::vector<std::string> lines_of(const std::string& bytes)
    {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        // The cancel eventfd is never signalled here, so the reader stops only at end of input.
        int cancel = ::eventfd(0, EFD_CLOEXEC);
        DepotLineChannel channel(1);
        std::thread writer([&] {
            for (std::size_t off = 0; off < bytes.size();) {
                // Writes of at most 5000 bytes make the 20000-byte line arrive in several pieces.
                ssize_t n = ::write(fds[1], bytes.data() + off, std::min<std::size_t>(bytes.size() - off, 5000));
                if (n <= 0)
                    break;
                off += static_cast<std::size_t>(n);
            }
            ::close(fds[1]);
        });
        std::thread reader([&] { forward_progress(fds[0], cancel, channel); });
        std::deque<std::string> got;
        // take_all waits with no deadline; the drain ends when it answers false.
        while (channel.take_all(got, Clock::time_point::max())) { }
        writer.join();
        reader.join();
        ::close(fds[0]);
        ::close(cancel);
        return { got.begin(), got.end() };
    }

    TEST(DepotOutputLines, SplitAtLineFeedsOnlyDecodedLossilyTrimmedAndNeverBlank)
    {
        const std::string long_line(20000, 'x');
        // Exactly kMaxDepotLine bytes with distinct first and last bytes, so a line at the cap
        // must come back whole and anything past it, like dropped, is cut off.
        const std::string capped = "a" + std::string(kMaxDepotLine - 2, 'b') + "c";
        const struct {
            std::string name;
            std::string bytes;
            std::vector<std::string> lines;
        } cases[] = {
            { "carriage returns stay inside one line", "50%\r75%\r100%\r\nnext\n", { "50%\r75%\r100%", "next" } },
            { "invalid UTF-8 becomes U+FFFD per sequence", "bad \xff\xc3 end\n", { "bad " + fffd + fffd + " end" } },
            { "blank and white-space lines are dropped", "\n   \n\t\r\n a \n", { "a" } },
            { "the last line needs no line feed", "one\ntail", { "one", "tail" } },
            { "a line longer than the read buffer arrives whole", long_line + "\nshort\n", { long_line, "short" } },
            { "a line over the cap keeps its first part and the next line is whole", capped + "dropped\nnext\n",
                { capped, "next" } },
            { "a last line over the cap is cut as well", capped + capped, { capped } },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(lines_of(c.bytes), c.lines);
        }
        // More lines than the channel holds, all in order.
        std::string many;
        std::vector<std::string> expected;
        // A thousand lines, so the reader must wait for room while this thread drains, and order
        // must still hold.
        for (int i = 0; i < 1000; ++i) {
            many += std::to_string(i) + "\n";
            expected.push_back(std::to_string(i));
        }
        EXPECT_EQ(lines_of(many), expected);
    }

    // A pipe whose writer never closes it (a process the tool left behind) must not hold the
    // reader, whether it waits for bytes or for room in a full channel.
    TEST(DepotOutputLines, ReaderStopsOnCancelAndOnAClosedChannelThoughThePipeStaysOpen)
    {
        // The write end stays open throughout, so the reader never sees end of input; only cancel
        // or the closed channel can end it, and the join returning proves it did.
        for (bool full : { false, true }) {
            SCOPED_TRACE(full ? "waiting for room in the channel" : "waiting for bytes");
            int fds[2];
            ASSERT_EQ(::pipe(fds), 0);
            int cancel = ::eventfd(0, EFD_CLOEXEC);
            DepotLineChannel channel(1);
            if (full) {
                std::string lines;
                // kCapacity times ten lines of five bytes go in before the reader starts.
                for (std::size_t i = 0; i < DepotLineChannel::kCapacity * 10; ++i)
                    lines += "line\n";
                ASSERT_EQ(::write(fds[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
            }
            std::thread reader([&] { forward_progress(fds[0], cancel, channel); });
            if (full) {
                // The pipe holds ten channels' worth: the reader fills the channel and waits for room.
                channel.close();
            } else {
                const std::uint64_t one = 1;
                // Writing 1 to the eventfd is the cancel signal.
                ASSERT_EQ(::write(cancel, &one, sizeof one), static_cast<ssize_t>(sizeof one));
            }
            reader.join();
            // Closed only after the join, so end of input cannot be what stopped the reader.
            for (int fd : { fds[0], fds[1], cancel })
                ::close(fd);
        }
    }

} // namespace
} // namespace kelvane::game
