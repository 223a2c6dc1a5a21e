#pragma once
#include <nlohmann/json.hpp>
#include <string>

namespace kelvane {

using json = nlohmann::json;
// Answers whose keys have a fixed order use this.
using ojson = nlohmann::ordered_json;

// dump() that never throws: invalid UTF-8 is replaced.
inline std::string to_json_text(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }
inline std::string to_json_text(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }

} // namespace kelvane
