// The nesting scan that guards the message parser.
#include <string>

#include <gtest/gtest.h>

#include "server/messaging/jsonDepth.h"

// Each case asks whether nestsDeeperThan(text, 3) sees more than three containers open at once.
// Brackets inside strings do not count, an escaped quote keeps the string open, and "\\" ends at
// the following quote. Unclosed openers count, while "]]]][[[" reaches only three levels.
TEST(JsonDepth, CountsOpenContainersOutsideStrings) {
    const struct {
        const char* name;
        std::string text;
        bool deeper;  // than 3
    } cases[] = {
        {"flat", R"({"a":1,"b":[1,2]})", false},
        {"three levels", R"({"a":[{"b":1}]})", false},
        {"four levels", R"({"a":[{"b":[]}]})", true},
        {"siblings do not add up", R"([[[]],[[]],[[]]])", false},
        {"brackets in strings", R"({"a":"[[[[{{{{"})", false},
        {"escaped quote keeps the string open", R"({"a":"\"[[[[["})", false},
        {"escaped backslash ends before the quote", R"({"a":"\\","b":[[[]]]})", true},
        {"unbalanced closers", "]]]][[[", false},
        {"not JSON at all", "[[[[", true},
        {"empty", "", false},
        {"100000 deep", std::string(100000, '[') + std::string(100000, ']'), true},
    };
    for (const auto& c : cases) EXPECT_EQ(nestsDeeperThan(c.text, 3), c.deeper) << c.name;
}
