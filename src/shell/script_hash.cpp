/*
 * Gives a script's SHA-256 digest, base64-encoded and quoted as 'sha256-...', in the hash-source
 * form that a content security policy uses.
 */
#include "kelvane/shell/script_hash.hpp"

#include <glib.h>

namespace kelvane::shell {

std::string script_hash_source(std::string_view script)
{
    GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(sum, reinterpret_cast<const guchar*>(script.data()), script.size());
    guint8 digest[32];
    gsize len = sizeof digest;
    g_checksum_get_digest(sum, digest, &len);
    g_checksum_free(sum);
    gchar* b64 = g_base64_encode(digest, len);
    std::string out = "'sha256-" + std::string(b64) + "'";
    g_free(b64);
    return out;
}

} // namespace kelvane::shell
