#pragma once
#include <string_view>

namespace kelvane::payload {

// The minisign public key that signs the official launcher: base64 of the 42 key bytes
// (algorithm "Ed", 8-byte key id, 32-byte Ed25519 key), 56 characters.
// The project that signs the official launcher supplies the real value. Until then this holds a
// text that does not decode, so every check fails closed with "our copy of their public key is
// not valid" and nothing from an unverified download is ever unpacked.
inline constexpr std::string_view kOfficialLauncherPublicKey = "UNSET-official-launcher-minisign-public-key";

} // namespace kelvane::payload
