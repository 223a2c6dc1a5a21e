#pragma once
// Where the session token is kept between runs: the desktop keyring (Secret Service), else the
// file "session.token" in the application data folder, readable only by its user.
// Plain blocking calls; none of them fails to its caller.
#include "kelvane/core/result.hpp"
#include "kelvane/core/secret.hpp"
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace kelvane::secret {

inline constexpr const char* kService = "kelvane-launcher-community";
inline constexpr const char* kAccount = "discord_auth_key";
inline constexpr const char* kTokenFile = "session.token";
// A token is well under 1 KiB: a session file larger than this is not read, and gives no token.
inline constexpr std::size_t kTokenFileLimit = 64 * 1024;

enum class SessionStore { Keyring, File, NotStored };

enum class KeyringError {
    Platform, // no Secret Service, no bus, or it failed
    NoStorageAccess, // locked collection or item, refused access
    NoEntry,
    BadEncoding,
    Ambiguous, // more than one matching item
};

// The keyring entry for the session. Every call here is bounded in time: a keyring that would
// need an interactive unlock counts as refusing access instead of waiting for a prompt.
tl::expected<std::string, KeyringError> keyring_read();
tl::expected<void, KeyringError> keyring_write(const std::string& token);
tl::expected<void, KeyringError> keyring_delete();

// The keyring works (an absent entry still counts as working).
bool keyring_available();

// `data_dir` is the application data folder, or nullopt when it cannot be resolved: then no
// file is ever written or read (never the working folder).
SessionStore store_session(const std::optional<std::filesystem::path>& data_dir, const Secret& token);
void delete_session(const std::optional<std::filesystem::path>& data_dir);
std::optional<Secret> read_stored_session(const std::optional<std::filesystem::path>& data_dir);

} // namespace kelvane::secret
