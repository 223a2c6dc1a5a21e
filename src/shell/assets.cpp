/*
 * Serves the pages embedded in the program. find looks up an asset by path, decompress_asset
 * Brotli-decodes it into a buffer of the recorded size, and serve_asset chooses the status and
 * MIME type. For HTML pages, serve_asset also adds a Content-Security-Policy header:
 * policy_with_script_hashes appends the global script hashes, plus those of that page, to the
 * policy's script-src.
 */
#include "kelvane/shell/assets.hpp"

#include <brotli/decode.h>

namespace kelvane::shell {

const EmbeddedAsset* PageAssets::find(std::string_view path) const
{
    // A linear scan where the first entry with the path wins.
    for (const auto& file : files)
        if (file.path == path)
            return &file;
    return nullptr;
}

std::vector<std::uint8_t> decompress_asset(const EmbeddedAsset& asset)
{
    // A zero-size asset gives an empty vector, which serve_asset accepts as a valid empty body.
    std::vector<std::uint8_t> out(asset.plain_size);
    std::size_t size = out.size();
    // A stream that decodes to another size than the generator recorded is corrupt.
    if (BrotliDecoderDecompress(asset.size, asset.data, &size, out.data()) != BROTLI_DECODER_RESULT_SUCCESS
        || size != asset.plain_size)
        return {};
    return out;
}

// For "default-src 'self'; script-src 'self'" and the hash 'sha256-A', the result is "default-src
// 'self'; script-src 'self' 'sha256-A'".
std::string policy_with_script_hashes(std::string_view policy, const std::vector<std::string>& hashes)
{
    if (hashes.empty())
        return std::string(policy);
    std::string extra;
    for (const auto& h : hashes)
        extra += " " + h;
    std::string out;
    bool done = false;
    std::size_t start = 0;
    // Using <= makes the last directive, with no trailing ';', run once; start then passes size,
    // which ends the loop.
    while (start <= policy.size()) {
        std::size_t end = policy.find(';', start);
        if (end == std::string_view::npos)
            end = policy.size();
        std::string_view directive = policy.substr(start, end - start);
        while (!directive.empty() && directive.front() == ' ')
            directive.remove_prefix(1);
        // Empty pieces, from ";;" or a trailing ';', are dropped from the output.
        if (!directive.empty()) {
            if (!out.empty())
                out += "; ";
            out += directive;
            // Only the first script-src gets the hashes; "script-src-elem" does not match, since
            // it needs a space or an exact match.
            if (!done && (directive == "script-src" || directive.starts_with("script-src "))) {
                out += extra;
                done = true;
            }
        }
        start = end + 1;
    }
    if (!done)
        out += (out.empty() ? "" : "; ") + std::string("script-src") + extra;
    return out;
}

AssetResponse serve_asset(const PageAssets& assets, std::string_view policy, std::string_view path)
{
    AssetResponse response;
    // Paths are matched after this mapping, for the asset and for its page hashes alike.
    if (path.empty() || path == "/")
        path = "/index.html";
    const EmbeddedAsset* asset = assets.find(path);
    if (!asset) {
        response.mime = "text/plain";
        // An unknown path keeps the status that AssetResponse starts with.
        return response;
    }
    response.body = decompress_asset(*asset);
    // An empty body means a decode failure only when content was expected.
    if (response.body.empty() && asset->plain_size != 0) {
        response.status = 500;
        response.mime = "text/plain";
        return response;
    }
    response.status = 200;
    response.mime = std::string(asset->mime);
    if (asset->mime == "text/html") {
        // Global hashes come first, then those of every entry whose page equals the path.
        std::vector<std::string> hashes = assets.global_script_hashes;
        for (const auto& [page, extra] : assets.page_script_hashes)
            if (page == path)
                hashes.insert(hashes.end(), extra.begin(), extra.end());
        response.headers.emplace_back("Content-Security-Policy", policy_with_script_hashes(policy, hashes));
    }
    return response;
}

} // namespace kelvane::shell
