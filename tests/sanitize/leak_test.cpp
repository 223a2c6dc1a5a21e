// The sanitizer run (scripts/test-sanitize) may hide the system libraries' one-time allocations,
// never a leak of ours that went through them: a forgotten g_free or g_object_unref in our code
// has to fail it. The probe runs with the run's own settings and suppression list, and with whole
// stacks: the run's own stacks are their first frames, so what no frame of a whole stack
// suppresses is reported in the run too.
#include "probe_run.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <string_view>

using namespace kelvane::test;

namespace {

class SanitizerRun : public ::testing::TestWithParam<ProbeCase> { };

} // namespace

TEST_P(SanitizerRun, ReportsOurLeakThroughGLib)
{
    const char* lsan = std::getenv("LSAN_OPTIONS");
    ASSERT_TRUE(lsan && std::string_view(lsan).find(KELVANE_LSAN_SUPPRESSIONS) != std::string_view::npos)
        << "run me through scripts/test-sanitize";
    const ProbeCase& c = GetParam();
    const char* asan = std::getenv("ASAN_OPTIONS");
    const ProbeRun run = run_probe(
        KELVANE_LEAK_PROBE, c.kind, { { "ASAN_OPTIONS", std::string(asan ? asan : "") + ":fast_unwind_on_malloc=0" } });

    EXPECT_NE(run.status, 0) << run.report;
    EXPECT_NE(run.report.find("ERROR: LeakSanitizer: detected memory leaks"), std::string::npos) << run.report;
    EXPECT_NE(run.report.find(c.function), std::string::npos) << run.report;
}

INSTANTIATE_TEST_SUITE_P(Leaks, SanitizerRun,
    ::testing::Values(ProbeCase { "text", "forget_copied_text" }, ProbeCase { "record", "forget_zeroed_record" },
        ProbeCase { "object", "forget_object_reference" }),
    [](const auto& info) { return std::string(info.param.kind); });
