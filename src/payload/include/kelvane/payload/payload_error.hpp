#pragma once
// The error of everything that brings the official launcher's files to the machine.
#include <string>
#include <string_view>
#include <utility>

namespace kelvane::payload {

class PayloadError {
public:
    enum class Kind {
        // The backend or the download server could not be reached or answered unreadably.
        BackendUnreachable,
        // The signature check refused the download.
        SignatureMismatch,
        // A ready lower-case phrase, or the text of an I/O error.
        Message,
    };

    static PayloadError backend_unreachable() { return PayloadError(Kind::BackendUnreachable, std::string(kBackendUnreachableText)); }
    static PayloadError signature_mismatch() { return PayloadError(Kind::SignatureMismatch, std::string(kSignatureMismatchText)); }
    static PayloadError message(std::string text) { return PayloadError(Kind::Message, std::move(text)); }

    Kind kind() const { return kind_; }
    // What the log and the player see.
    const std::string& text() const { return text_; }

    bool operator==(const PayloadError&) const = default;

    static constexpr std::string_view kBackendUnreachableText = "could not reach the Kelvane backend";
    static constexpr std::string_view kSignatureMismatchText = "the official launcher download could not be verified, so it was not used";

private:
    PayloadError(Kind kind, std::string text)
        : kind_(kind)
        , text_(std::move(text))
    {
    }

    Kind kind_;
    std::string text_;
};

} // namespace kelvane::payload
