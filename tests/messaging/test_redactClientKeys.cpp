// Client keys in logged message texts.
#include <gtest/gtest.h>

#include "server/messaging/redactClientKeys.h"

// Feeds raw message texts to redactClientKeys and compares each result with the expected text. In
// the expected output, a string value under a clientkey member keeps its first eight characters
// and then gets an ellipsis. Short values, non-string values, clientkey used as a value and texts
// with no keys all come back unchanged, which the function signals with an empty optional. The
// cases also cover spacing around the colon, several keys in one text, an unterminated string, and
// multi-byte characters and escapes, such as nine three-byte characters of which eight are kept.
TEST(RedactClientKeys, KeysShowOnlyTheirFirstEightCharacters) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {R"({"clientkey":"0123456789abcdef0123456789abcdef"})", R"({"clientkey":"01234567..."})"},
        {R"({"clientkey" : "0123456789abcdef","x":1})", R"({"clientkey" : "01234567...","x":1})"},
        {R"({"a":{"clientkey":"aaaaaaaaaaaa"},"b":{"clientkey":"bbbbbbbbbbbb"}})",
         R"({"a":{"clientkey":"aaaaaaaa..."},"b":{"clientkey":"bbbbbbbb..."}})"},
        {R"({"clientkey":"241-6078"})", R"({"clientkey":"241-6078"})"},
        {R"({"clientkey":12345678901})", R"({"clientkey":12345678901})"},
        {R"({"requesttype":"clientkey","x":"clientkey"})", R"({"requesttype":"clientkey","x":"clientkey"})"},
        {R"({"clientkey":"abcdefgh\"ijklmnop"})", R"({"clientkey":"abcdefgh..."})"},
        {R"({"clientkey":"unterminated0123456789)", R"({"clientkey":"untermin...)"},
        {"no keys here", "no keys here"},
        // A character or an escape counts as one, and is never cut in two.
        {"{\"clientkey\":\"abcdefg\xc3\xa9xyz\"}", "{\"clientkey\":\"abcdefg\xc3\xa9...\"}"},
        {"{\"clientkey\":"
         "\"\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82"
         "\xac\"}",
         "{\"clientkey\":"
         "\"\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac...\"}"},
        {R"({"clientkey":"abcdef\u202exyz"})", R"({"clientkey":"abcdef\u202ex..."})"},
        {R"({"clientkey":"abcdefg\"xyz"})", R"({"clientkey":"abcdefg\"..."})"},
    };
    for (const auto& c : cases) {
        const std::optional<std::string> redacted = redactClientKeys(c.in);
        // Nothing comes back for a text that stands as it is.
        EXPECT_EQ(redacted.has_value(), std::string(c.in) != c.out) << c.in;
        // value_or lets unchanged cases and redacted cases be compared the same way.
        EXPECT_EQ(redacted.value_or(c.in), c.out) << c.in;
    }
}
