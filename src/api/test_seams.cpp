// Compiled into test builds only (KELVANE_TESTS).
#include "kelvane/api/test_seams.hpp"

#include "seams.hpp"
#include <mutex>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#ifndef KELVANE_BUILD_TEST_CA
// When the build names no test CA, extra_ca starts as an empty path, so has_extra_ca is false and
// add_extra_ca does nothing until trust_extra_ca names a file.
#define KELVANE_BUILD_TEST_CA ""
#endif

namespace kelvane::api {
namespace {

// Process-wide seam values. Every setter and reader takes the mutex, so a test can change them
// while requests run on other threads.
struct Seams {
    std::mutex mutex;
    std::optional<std::string> base;
    std::optional<std::chrono::milliseconds> read_limit;
    std::filesystem::path extra_ca = KELVANE_BUILD_TEST_CA;
};

// A function-local static, built on first use; the language makes that first construction
// thread-safe.
Seams& seams()
{
    static Seams s;
    return s;
}

} // namespace

namespace testing {

void set_api_base(std::optional<std::string> base)
{
    std::lock_guard lock(seams().mutex);
    seams().base = std::move(base);
}

void trust_extra_ca(std::filesystem::path ca_file)
{
    std::lock_guard lock(seams().mutex);
    seams().extra_ca = std::move(ca_file);
}

void set_read_limit(std::optional<std::chrono::milliseconds> limit)
{
    std::lock_guard lock(seams().mutex);
    seams().read_limit = limit;
}

} // namespace testing

namespace detail {

std::optional<std::string> api_base_override()
{
    std::lock_guard lock(seams().mutex);
    return seams().base;
}

std::chrono::milliseconds read_limit()
{
    std::lock_guard lock(seams().mutex);
    // An unset limit, or one reset with nullopt, falls back to kReadLimit.
    return seams().read_limit.value_or(kReadLimit);
}

bool has_extra_ca()
{
    std::lock_guard lock(seams().mutex);
    return !seams().extra_ca.empty();
}

// The path is copied under the lock and loaded outside it, so reading the file never holds the
// mutex. The answer is 0 when there is no extra CA, and -1 when the context has no store or the
// file fails to load, which libcurl takes as a failed hook.
int add_extra_ca(void* ssl_ctx)
{
    std::filesystem::path file;
    {
        std::lock_guard lock(seams().mutex);
        file = seams().extra_ca;
    }
    if (file.empty())
        return 0;
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    return store && X509_STORE_load_file(store, file.c_str()) == 1 ? 0 : -1;
}

} // namespace detail
} // namespace kelvane::api
