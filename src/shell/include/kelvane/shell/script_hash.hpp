#pragma once
// The CSP hash source of a script. Needs only GLib, so the build-time generator (tools/embed)
// computes the hashes it embeds with the same function the shell uses at run time.
#include <string>
#include <string_view>

namespace kelvane::shell {

// 'sha256-<base64 of the SHA-256 digest>'.
std::string script_hash_source(std::string_view script);

} // namespace kelvane::shell
