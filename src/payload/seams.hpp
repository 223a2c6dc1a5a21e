#pragma once
// What the signature check asks of the test seam. In a release build this is the built-in key
// and the seam does not exist.
#include "kelvane/payload/official_key.hpp"
#include <string>

namespace kelvane::payload::detail {

#ifdef KELVANE_PAYLOAD_TEST_SEAMS
std::string official_key();
#else
inline std::string official_key() { return std::string(kOfficialLauncherPublicKey); }
#endif

} // namespace kelvane::payload::detail
