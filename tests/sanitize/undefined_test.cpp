// Undefined behaviour fails the sanitizer build's tests however they are run: the build itself
// stops at UBSan's first report, whether or not UBSAN_OPTIONS=halt_on_error=1 reaches the program
// (it does not when ctest runs by hand in the build folder, or for a child given an environment
// of its own).
#include "probe_run.hpp"

#include <gtest/gtest.h>
#include <string>

using namespace kelvane::test;

namespace {

class SanitizerBuild : public ::testing::TestWithParam<ProbeCase> { };

} // namespace

TEST_P(SanitizerBuild, UndefinedBehaviourEndsTheProgramWhateverUbsanOptionsSay)
{
    const ProbeCase& c = GetParam();
    const ProbeRun run = run_probe(KELVANE_UNDEFINED_PROBE, c.kind, { { "UBSAN_OPTIONS", "halt_on_error=0:print_stacktrace=1" } });

    EXPECT_NE(run.status, 0) << run.report;
    EXPECT_NE(run.report.find("runtime error:"), std::string::npos) << run.report;
    EXPECT_NE(run.report.find(c.function), std::string::npos) << run.report;
    EXPECT_EQ(run.report.find("went on past it"), std::string::npos) << run.report;
}

INSTANTIATE_TEST_SUITE_P(Undefined, SanitizerBuild,
    ::testing::Values(ProbeCase { "shift", "shift_past_width" }, ProbeCase { "overflow", "add_past_largest" }),
    [](const auto& info) { return std::string(info.param.kind); });
