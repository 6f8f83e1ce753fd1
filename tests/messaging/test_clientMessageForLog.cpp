// How log lines show a client's message: its compact text, cut as any client text.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kvo/log/clientText.hpp"
#include "server/messaging/clientMessageForLog.h"

TEST(ClientMessageForLog, AMessageIsShownAsItsCompactText) {
    const nlohmann::json message = {{"params", {{"pad", std::string(16384, 'p')}}}, {"requesttype", "query"}};
    const std::string shown = clientMessageForLog(message);
    EXPECT_EQ(shown.rfind("{\"params\":{\"pad\":\"ppp", 0), 0u) << shown;
    EXPECT_NE(shown.find(" ... (" + std::to_string(message.dump().size()) + " bytes)"), std::string::npos) << shown;
    EXPECT_LT(shown.size(), kvo::log::kClientTextLogBytes + 32);
}
