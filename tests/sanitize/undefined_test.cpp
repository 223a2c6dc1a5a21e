// Undefined behaviour fails the sanitizer build's tests however they are run: the build itself
// stops at UBSan's first report, whether or not UBSAN_OPTIONS=halt_on_error=1 reaches the program
// (it does not when ctest runs by hand in the build folder, or for a child given an environment
// of its own).
#include "kelvane/core/process.hpp"
#include "kelvane/test/temp.hpp"

#include <gtest/gtest.h>
#include <ostream>
#include <string>

using namespace kelvane;
using namespace kelvane::test;

namespace {

struct UndefinedCase {
    const char* kind; // the probe's argument
    const char* function; // ours, to be named in the report
};
void PrintTo(const UndefinedCase& c, std::ostream* os) { *os << c.function; }

class SanitizerBuild : public ::testing::TestWithParam<UndefinedCase> { };

} // namespace

TEST_P(SanitizerBuild, UndefinedBehaviourEndsTheProgramWhateverUbsanOptionsSay)
{
    const UndefinedCase& c = GetParam();
    TempDir dir { "kelvane-undefined" };
    ProcessSpec spec;
    spec.program = KELVANE_UNDEFINED_PROBE;
    spec.args = { c.kind };
    spec.set_env = { { "UBSAN_OPTIONS", "halt_on_error=0:print_stacktrace=1" } };
    spec.out = ProcessSpec::Output::AppendFile;
    spec.err = ProcessSpec::Output::AppendFile;
    spec.out_file = dir / "report.txt";
    auto child = spawn_process(spec);
    ASSERT_TRUE(child) << child.error().message;
    const int status = wait_child(child->pid);
    const std::string report = read_text(dir / "report.txt");

    EXPECT_NE(status, 0) << report;
    EXPECT_NE(report.find("runtime error:"), std::string::npos) << report;
    EXPECT_NE(report.find(c.function), std::string::npos) << report;
    EXPECT_EQ(report.find("went on past it"), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(Undefined, SanitizerBuild,
    ::testing::Values(UndefinedCase { "shift", "shift_past_width" }, UndefinedCase { "overflow", "add_past_largest" }),
    [](const auto& info) { return std::string(info.param.kind); });
