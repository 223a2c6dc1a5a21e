#pragma once
// A secret (the session token) that never reaches a log line by accident: formatting prints [redacted].
#include <fmt/format.h>
#include <string>

namespace kelvane {

class Secret {
public:
    Secret() = default;
    explicit Secret(std::string value) : value_(std::move(value)) { }
    const std::string& reveal() const { return value_; }
    bool empty() const { return value_.empty(); }
    friend bool operator==(const Secret&, const Secret&) = default;

private:
    std::string value_;
};

} // namespace kelvane

template <>
struct fmt::formatter<kelvane::Secret> : fmt::formatter<std::string_view> {
    auto format(const kelvane::Secret&, fmt::format_context& ctx) const
    {
        return fmt::formatter<std::string_view>::format("[redacted]", ctx);
    }
};
