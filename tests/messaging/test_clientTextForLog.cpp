// How log lines show a client's text: short texts whole, long ones as a start and a length.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/messaging/clientTextForLog.h"

// With kClientTextLogBytes at 200, as the expected counts imply, limit + "b" is 201 bytes and is
// cut back to the 200 'a's. The é case is 199 'a's plus a two-byte character, also 201 bytes, and
// it drops the whole character rather than keep its first byte.
TEST(ClientTextForLog, ALongTextShowsItsStartAndItsLength) {
    const std::string limit(kClientTextLogBytes, 'a');
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"{\"msgtype\":\"client\"}", "{\"msgtype\":\"client\"}"},
        {limit, limit},
        {limit + "b", limit + " ... (201 bytes)"},
        {limit.substr(1) + "\xc3\xa9", limit.substr(1) + " ... (201 bytes)"},  // never half a character
        {std::string(16384, 'x'), std::string(kClientTextLogBytes, 'x') + " ... (16384 bytes)"},
    };
    // The streamed size names the failing case.
    for (const auto& c : cases) EXPECT_EQ(clientTextForLog(c.text), c.shown) << c.text.size();
}

TEST(ClientTextForLog, AMessageIsShownAsItsCompactText) {
    const nlohmann::json message = {{"params", {{"pad", std::string(16384, 'p')}}}, {"requesttype", "query"}};
    const std::string shown = clientMessageForLog(message);
    // The compact dump has no spaces, so the shown text must start with exactly this prefix, and
    // the stated length is the full dump's size.
    EXPECT_EQ(shown.rfind("{\"params\":{\"pad\":\"ppp", 0), 0u) << shown;
    EXPECT_NE(shown.find(" ... (" + std::to_string(message.dump().size()) + " bytes)"), std::string::npos) << shown;
    EXPECT_LT(shown.size(), kClientTextLogBytes + 32);
}
