// Undefined behaviour of the kind its one argument names: "shift" (an int shifted past its width)
// or "overflow" (an int added past its largest value). The operands come from argc, so the
// compiler cannot fold them. The sanitizer build must stop it with UBSan's report.
#include <climits>
#include <cstdio>
#include <string_view>

namespace {

// noinline: the function's own name must stand in the report's stack.
[[gnu::noinline]] int shift_past_width(int by) { return 1 << (30 + by); }

[[gnu::noinline]] int add_past_largest(int by) { return INT_MAX - 1 + by; }

} // namespace

int main(int argc, char** argv)
{
    const std::string_view kind = argc == 2 ? argv[1] : "";
    int result;
    if (kind == "shift")
        result = shift_past_width(argc);
    else if (kind == "overflow")
        result = add_past_largest(argc);
    else
        return 2;
    std::printf("went on past it: %d\n", result);
    return 0;
}
