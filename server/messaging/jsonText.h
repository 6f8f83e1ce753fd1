// JSON text as the server writes and logs it.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

// Compact JSON text, object members in ascending byte order (nlohmann's
// object map is sorted); invalid UTF-8 is replaced rather than thrown on.
inline std::string compactJson(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
