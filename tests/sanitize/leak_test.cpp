// The sanitizer run (scripts/test-sanitize) may hide the system libraries' one-time allocations,
// never a leak of ours that went through them: a forgotten g_free or g_object_unref in our code
// has to fail it. The probe runs with the run's own settings and suppression list, and with whole
// stacks: the run's own stacks are their first frames, so what no frame of a whole stack
// suppresses is reported in the run too.
#include "kelvane/core/process.hpp"
#include "kelvane/test/temp.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <string_view>

using namespace kelvane;
using namespace kelvane::test;

namespace {

struct LeakCase {
    const char* kind; // the probe's argument
    const char* function; // ours, to be named in the report
};
void PrintTo(const LeakCase& c, std::ostream* os) { *os << c.function; }

class SanitizerRun : public ::testing::TestWithParam<LeakCase> { };

} // namespace

TEST_P(SanitizerRun, ReportsOurLeakThroughGLib)
{
    const char* lsan = std::getenv("LSAN_OPTIONS");
    ASSERT_TRUE(lsan && std::string_view(lsan).find(KELVANE_LSAN_SUPPRESSIONS) != std::string_view::npos)
        << "run me through scripts/test-sanitize";
    const LeakCase& c = GetParam();
    TempDir dir { "kelvane-leak" };
    ProcessSpec spec;
    spec.program = KELVANE_LEAK_PROBE;
    spec.args = { c.kind };
    const char* asan = std::getenv("ASAN_OPTIONS");
    spec.set_env = { { "ASAN_OPTIONS", std::string(asan ? asan : "") + ":fast_unwind_on_malloc=0" } };
    spec.out = ProcessSpec::Output::AppendFile;
    spec.err = ProcessSpec::Output::AppendFile;
    spec.out_file = dir / "report.txt";
    auto child = spawn_process(spec);
    ASSERT_TRUE(child) << child.error().message;
    const int status = wait_child(child->pid);
    const std::string report = read_text(dir / "report.txt");

    EXPECT_NE(status, 0) << report;
    EXPECT_NE(report.find("ERROR: LeakSanitizer: detected memory leaks"), std::string::npos) << report;
    EXPECT_NE(report.find(c.function), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(Leaks, SanitizerRun,
    ::testing::Values(LeakCase { "text", "forget_copied_text" }, LeakCase { "record", "forget_zeroed_record" },
        LeakCase { "object", "forget_object_reference" }),
    [](const auto& info) { return std::string(info.param.kind); });
