#pragma once
// A loopback https server that the backend reads and the shared client talk to, trusted through
// the test build's CA seam.
#include "kelvane/api/http.hpp"
#include "kelvane/api/test_seams.hpp"
#include "kelvane/core/log.hpp"
#include "kelvane/test/https_server.hpp"
#include "kelvane/test/log_capture.hpp"
#include "kelvane/test/temp.hpp"
#include <gtest/gtest.h>

namespace kelvane::test {

inline api::HttpRequest request_to(std::string url, std::vector<std::pair<std::string, std::string>> headers = {})
{
    api::HttpRequest r;
    r.url = std::move(url);
    r.headers = std::move(headers);
    return r;
}

class LoopbackBackend : public ::testing::Test {
protected:
    void SetUp() override
    {
        api::testing::trust_extra_ca(test_pki().ca_cert);
        api::testing::set_api_base(server.base_url());
    }
    void TearDown() override
    {
        api::testing::set_api_base(std::nullopt);
        api::testing::set_read_limit(std::nullopt);
    }
    HttpsServer server;
};

} // namespace kelvane::test
