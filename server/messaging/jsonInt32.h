// The strict 32-bit integer reader of JSON values shared by the protocol readers.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

// The value as int32, or nothing when it is not a JSON integer or lies outside
// the int32 range. nlohmann's get<int32_t>() would truncate 1.5 and wrap 2^40
// silently. Never throws; any thread.
inline std::optional<std::int32_t> jsonInt32(const nlohmann::json& value) {
    constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    if (value.is_number_unsigned()) {
        const auto wide = value.get<std::uint64_t>();
        if (wide > static_cast<std::uint64_t>(kMax)) return std::nullopt;
        return static_cast<std::int32_t>(wide);
    }
    if (value.is_number_integer()) {
        const auto wide = value.get<std::int64_t>();
        if (wide < kMin || wide > kMax) return std::nullopt;
        return static_cast<std::int32_t>(wide);
    }
    return std::nullopt;
}
