#pragma once
// The page's embedded assets: brotli streams in the executable's read-only data, generated at
// build time from the page's build (tools/embed). Nothing is decompressed until it is served.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvane::shell {

struct EmbeddedAsset {
    std::string_view path; // request path, "/index.html", "/assets/..."
    std::string_view mime;
    const std::uint8_t* data; // one brotli stream
    std::size_t size;
    std::size_t plain_size;
};

struct PageAssets {
    std::span<const EmbeddedAsset> files;
    // Hash sources ('sha256-...') the policy of every HTML page gets in script-src.
    std::vector<std::string> global_script_hashes;
    // Per HTML page, extra script hash sources.
    std::vector<std::pair<std::string, std::vector<std::string>>> page_script_hashes;

    const EmbeddedAsset* find(std::string_view path) const;
};

// Decompresses one asset; empty on a corrupt stream or a size that differs from `plain_size`.
std::vector<std::uint8_t> decompress_asset(const EmbeddedAsset& asset);

// What the app's scheme answers for one request path.
struct AssetResponse {
    int status = 404;
    std::string mime;
    std::vector<std::uint8_t> body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// `policy` is the release policy without hashes; HTML answers carry it, completed with the
// asset set's hashes for that page, as a Content-Security-Policy header. "/" means "/index.html".
AssetResponse serve_asset(const PageAssets& assets, std::string_view policy, std::string_view path);

// The policy with `hashes` appended to its script-src directive (added if missing).
std::string policy_with_script_hashes(std::string_view policy, const std::vector<std::string>& hashes);

} // namespace kelvane::shell
