#pragma once
// The deep-link module: announces a `kelvane:` address that a second start carries as its only
// argument, with the event "deep-link://new-url" (payload: a JSON array of URL texts).
#include "kelvane/core/json.hpp"
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {
class App;
}

namespace kelvane::shell {

inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

// Parses `text` as an absolute URL (GLib's parser) and answers it as the parser writes it back
// (scheme in lower case); nullopt when it is no absolute URL, or when the written form would not
// read back as itself (a URL GLib can parse but not write faithfully). Never an empty text.
std::optional<std::string> parse_absolute_url(std::string_view text);

// The listener's reading of a "deep-link://new-url" payload: a JSON array whose every element is
// a string that parses as an absolute URL, answered as written back, in order. Anything else
// (not an array, a non-string or non-URL element) answers nullopt: the event is to be dropped.
std::optional<std::vector<std::string>> parse_deep_link_payload(const json& payload);
// Same from text; blanks around the array are allowed, anything else after it is not.
std::optional<std::vector<std::string>> parse_deep_link_payload_text(std::string_view text);

class DeepLink {
public:
    explicit DeepLink(std::vector<std::string> schemes = { "kelvane" });

    // While the application is built: the first start's own arguments become the current
    // addresses; nothing is emitted (no listener exists yet).
    void take_first_start(const std::vector<std::string>& argv);

    // Any thread (the single-instance listener's), before the second start reaches the program's
    // callback. When argv is exactly {program, url} and the URL's lower-cased scheme is one of
    // ours, replaces the current addresses and emits the event with that one URL. Answers whether
    // it emitted.
    bool take_second_start(App& app, const std::vector<std::string>& argv);

    std::vector<std::string> current() const;

private:
    std::optional<std::string> matching_url(const std::vector<std::string>& argv) const;

    std::vector<std::string> schemes_;
    mutable std::mutex mutex_;
    std::vector<std::string> current_;
};

} // namespace kelvane::shell
