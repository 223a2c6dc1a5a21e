#pragma once
// Runs one of the sanitizer build's probes and keeps what it printed.
#include "kelvane/core/process.hpp"
#include "kelvane/test/temp.hpp"

#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace kelvane::test {

// One row: the probe's argument, and the function of ours its report must name.
struct ProbeCase {
    const char* kind;
    const char* function;
};
inline void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.function; }

struct ProbeRun {
    int status = -1;
    std::string report; // both streams; the spawn error when it could not start
};

inline ProbeRun run_probe(
    const char* program, const char* kind, std::vector<std::pair<std::string, std::string>> set_env)
{
    TempDir dir { "kelvane-probe" };
    ProcessSpec spec;
    spec.program = program;
    spec.args = { kind };
    spec.set_env = std::move(set_env);
    spec.out = ProcessSpec::Output::AppendFile;
    spec.err = ProcessSpec::Output::AppendFile;
    spec.out_file = dir / "report.txt";
    auto child = spawn_process(spec);
    if (!child)
        return { -1, child.error().message };
    const int status = wait_child(child->pid);
    return { status, read_text(dir / "report.txt") };
}

} // namespace kelvane::test
