// Undefined behaviour on every input: an int shifted past its width, by a count taken from the
// input so no compiler can fold it. A run of this target must fail with UBSan's report; if it
// passes, a report from any real target would pass unseen too.
#include <cstddef>
#include <cstdint>

namespace {

volatile int sink;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const unsigned shift = 32 + (size ? data[0] % 32 : 0);
    sink = 1 << shift;
    return 0;
}
