/*
 * Checks the player-facing side of game errors and progress reporting. It covers the text each
 * GameError variant shows and how conversion to CommandError keeps that text while only Paused and
 * BackendUnreachable keep their own kind. It also checks how I/O errors become messages, how
 * progress payloads serialise to JSON, and which events reach a HeadlessApp. Each test builds its
 * own app and values, so no state is shared between tests.
 */
#include "kelvane/core/headless_app.hpp"
#include "kelvane/game/error.hpp"
#include "kelvane/core/progress.hpp"

#include <cerrno>
#include <gtest/gtest.h>
#include <limits>

using namespace kelvane;
using namespace kelvane::game;

TEST(GameErrorText, EachVariantReadsAsThePlayerSeesIt)
{
    struct Case {
        GameError error;
        std::string text;
    };
    // An empty other() message yields empty text: nothing is added around it.
    const Case cases[] = {
        { GameError::backend_unreachable(), "could not reach the Kelvane backend" },
        { GameError::not_enough_space("30.0 GiB", "12.5 GiB"), "not enough free space: 30.0 GiB needed, 12.5 GiB available" },
        { GameError::interrupted("the server returned 503 Service Unavailable"),
            "Download interrupted (the server returned 503 Service Unavailable). Press Play again to resume where it stopped." },
        { GameError::paused(), "Download paused. Press Play to resume." },
        { GameError::other("Invalid checksum"), "Invalid checksum" },
        { GameError::other(""), "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.error.text(), c.text);
}

TEST(GameErrorConversion, PausedAndUnreachableKeepTheirKindAndEveryTextSurvives)
{
    const GameError errors[] = { GameError::backend_unreachable(), GameError::paused(),
        GameError::interrupted("the server returned 503 Service Unavailable"),
        GameError::not_enough_space("1.0 GiB", "0 B"), GameError::other("Invalid checksum") };
    for (const auto& e : errors) {
        CommandError c = into_command_error(e);
        EXPECT_EQ(c.text(), e.text());
        // Every kind other than these two, including interrupted and not_enough_space, becomes a
        // plain Message, so the text is the only thing the caller can tell them apart by.
        auto expected = e.kind() == GameError::Kind::Paused ? CommandError::Kind::Paused
            : e.kind() == GameError::Kind::BackendUnreachable ? CommandError::Kind::BackendUnreachable
                                                              : CommandError::Kind::Message;
        EXPECT_EQ(c.kind(), expected) << e.text();
    }
}

TEST(GameErrorFromIo, SystemErrorsCarryTheirNumberAndMadeUpOnesTheirMessage)
{
    // A system error reads as the system's message followed by its errno value in parentheses.
    EXPECT_EQ(from_io_error(IoError::from_errno(EACCES)).text(), "Permission denied (os error 13)");
    // A plain std::error_code in the generic category is accepted as well and formats the same
    // way.
    EXPECT_EQ(from_io_error(std::error_code(ENOENT, std::generic_category())).text(),
        "No such file or directory (os error 2)");
    // A custom I/O error carries only its message, with no number appended.
    EXPECT_EQ(from_io_error(IoError::custom("invalid distance too far back")).text(), "invalid distance too far back");
    EXPECT_EQ(from_io_error(IoError::from_errno(EISDIR)).kind(), GameError::Kind::Other);
}

TEST(GameErrorProgressPayload, LabelsAreEscapedAndCountsWrittenInFull)
{
    EXPECT_EQ(to_json_text(progress_status_payload(0, 0, "Connecting to download server...")),
        "[0,0,\"Connecting to download server...\"]");
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // The largest uint64 is written out as every digit, so large byte counts reach the listener
    // exactly.
    EXPECT_EQ(to_json_text(progress_status_payload(kMax, kMax, "x")),
        "[18446744073709551615,18446744073709551615,\"x\"]");
    // Quotes, backslashes, newlines and tabs are escaped; the non-ASCII letter passes through
    // unescaped.
    EXPECT_EQ(to_json_text(progress_status_payload(1, 2, "a \"q\" \\ b\nc\tä")), "[1,2,\"a \\\"q\\\" \\\\ b\\nc\\tä\"]");
}

TEST(GameErrorProgressEvents, BooleanEventsCarryBareBooleans)
{
    HeadlessApp app;
    emit_progress_bar(app, true);
    emit_progress_pausable(app, false);
    emit_progress_status(app, 3, 9, "Extracting game files");
    // Events are recorded in the order they were emitted, each with its name and JSON payload.
    auto ev = app.events();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0].name, "progressBar");
    EXPECT_EQ(to_json_text(ev[0].payload), "true");
    EXPECT_EQ(ev[1].name, "progressPausable");
    EXPECT_EQ(to_json_text(ev[1].payload), "false");
    EXPECT_EQ(ev[2].name, "progressStatus");
    EXPECT_EQ(to_json_text(ev[2].payload), "[3,9,\"Extracting game files\"]");
}

TEST(GameErrorProgressThrottle, StatusesWithinTheIntervalAreCoalescedAndFlushedLast)
{
    HeadlessApp app;
    ProgressThrottle throttle(app, "Downloading", std::chrono::milliseconds(50));
    using namespace std::chrono_literals;
    // Time is passed in explicitly, 10 s after the clock's epoch, so the test never reads a real
    // clock.
    const auto t0 = ProgressThrottle::Clock::time_point(10s);
    throttle.update(1, 100, t0); // first goes out at once
    throttle.update(2, 100, t0 + 10ms); // held
    throttle.update(3, 100, t0 + 49ms); // replaces the held one
    throttle.update(4, 100, t0 + 50ms); // interval passed
    throttle.update(5, 100, t0 + 60ms); // held
    throttle.flush();
    throttle.flush(); // nothing left
    std::vector<std::string> sent;
    for (const auto& e : app.events_named("progressStatus"))
        sent.push_back(to_json_text(e.payload));
    // Updates 2 and 3 are never sent: 3 replaced 2 while held, and 4 arrived exactly 50 ms after
    // 1, which is enough to send, so 4 went out in place of 3.
    EXPECT_EQ(sent,
        (std::vector<std::string> { "[1,100,\"Downloading\"]", "[4,100,\"Downloading\"]", "[5,100,\"Downloading\"]" }));
}
