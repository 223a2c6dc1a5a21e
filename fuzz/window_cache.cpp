// Keeps the inflater's 1 MiB window between runs. Under AddressSanitizer every block that large
// is a fresh mapping, and mapping, faulting in and later unmapping one per run cost about 9 ms:
// the inflate target managed some 100 runs a second. The parked block stays poisoned, so a stale
// access to it is still reported.
#include <cstddef>
#include <cstdlib>
#include <new>
#include <sanitizer/asan_interface.h>
#include <utility>

namespace {

constexpr std::size_t kLarge = std::size_t(1) << 20;

// libFuzzer runs the target on one thread.
void* parked = nullptr;
std::size_t parked_size = 0;
void* lent = nullptr;
std::size_t lent_size = 0;

} // namespace

void* operator new[](std::size_t size)
{
    void* p = nullptr;
    if (size >= kLarge && parked && parked_size == size) {
        p = std::exchange(parked, nullptr);
        ASAN_UNPOISON_MEMORY_REGION(p, size);
    } else {
        p = std::malloc(size ? size : 1);
        if (!p)
            throw std::bad_alloc();
    }
    if (size >= kLarge && !lent) {
        lent = p;
        lent_size = size;
    }
    return p;
}

void operator delete[](void* p) noexcept
{
    if (p && p == lent && !parked) {
        parked = p;
        parked_size = lent_size;
        lent = nullptr;
        ASAN_POISON_MEMORY_REGION(p, parked_size);
        return;
    }
    if (p == lent)
        lent = nullptr;
    std::free(p);
}

void operator delete[](void* p, std::size_t) noexcept { operator delete[](p); }
