// The strict 32-bit integer reader against the values the wire can carry.
#include <cstdint>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/messaging/jsonInt32.h"

using nlohmann::json;

TEST(JsonInt32, TakesEveryInt32AndRefusesAllElseWithoutTruncatingOrWrapping) {
    const struct {
        const char* text;  // as parsed from the wire, so the integer kinds are the parser's
        std::optional<std::int32_t> expected;
    } cases[] = {
        {"0", 0},
        {"-0", 0},
        {"7", 7},
        {"-7", -7},
        {"2147483647", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"2147483648", std::nullopt},     // unsigned, one above
        {"-2147483649", std::nullopt},    // signed, one below
        {"4294967295", std::nullopt},     // would wrap to -1
        {"4294967303", std::nullopt},     // would wrap to 7
        {"1099511627776", std::nullopt},  // 2^40, would wrap to 0
        {"-1099511627776", std::nullopt},
        {"18446744073709551615", std::nullopt},  // UINT64_MAX
        {"1.5", std::nullopt},                   // would truncate to 1
        {"-1.5", std::nullopt},
        {"1.0", std::nullopt},  // a float, even whole
        {"1e3", std::nullopt},
        {"\"7\"", std::nullopt},
        {"true", std::nullopt},
        {"null", std::nullopt},
        {"[7]", std::nullopt},
        {"{\"requestid\":7}", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(jsonInt32(json::parse(c.text)), c.expected) << c.text;
}

TEST(JsonInt32, JudgesTheValueNotTheStorageKind) {
    // Values built in code rather than parsed: an in-range unsigned and an
    // out-of-range signed 64-bit number.
    EXPECT_EQ(jsonInt32(json(std::uint64_t{5})), 5);
    EXPECT_EQ(jsonInt32(json(std::int64_t{INT32_MAX} + 1)), std::nullopt);
    EXPECT_EQ(jsonInt32(json(std::int64_t{INT32_MIN} - 1)), std::nullopt);
}
