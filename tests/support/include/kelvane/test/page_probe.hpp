#pragma once
// Reads and clicks the launcher's page from a test, through the probe of the test copy of the
// launcher (tests/auth/e2e_probe.cpp): a script dropped into the probe folder as "request.js" (an
// async function body) runs in the page, and its result comes back as "answer.json".
#include "kelvane/core/json.hpp"
#include "kelvane/test/launcher_run.hpp"
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace kelvane::test {

class PageProbe {
public:
    // `folder` is the launcher's KELVANE_E2E_PROBE_DIR; `launcher` must outlive the probe.
    PageProbe(std::filesystem::path folder, LauncherRun& launcher)
        : folder_(std::move(folder))
        , launcher_(launcher)
    {
        std::filesystem::create_directories(folder_);
    }

    // The script's result, or nullopt when the launcher ended first.
    std::optional<json> run(const std::string& body)
    {
        const auto answer = folder_ / "answer.json";
        std::filesystem::remove(answer);
        write_text(folder_ / "request.js.tmp", body);
        std::filesystem::rename(folder_ / "request.js.tmp", folder_ / "request.js");
        if (!wait_for([&] { return std::filesystem::exists(answer) || !launcher_.running(); })
            || !std::filesystem::exists(answer))
            return std::nullopt;
        json reply = json::parse(read_or_empty(answer), nullptr, false);
        std::filesystem::remove(answer);
        EXPECT_TRUE(reply.is_object() && reply.contains("value")) << "page script failed: " << reply.dump();
        return reply.is_object() ? reply.value("value", json()) : json();
    }

    // Waits until the script answers `expected` while the launcher runs; `last` gets the last answer.
    bool shows(const std::string& body, const json& expected, json* last = nullptr)
    {
        json seen;
        const bool ok = wait_for([&] {
            seen = run(body).value_or(json());
            return seen == expected || !launcher_.running();
        }) && launcher_.running();
        if (last)
            *last = seen;
        return ok;
    }

private:
    std::filesystem::path folder_;
    LauncherRun& launcher_;
};

} // namespace kelvane::test
