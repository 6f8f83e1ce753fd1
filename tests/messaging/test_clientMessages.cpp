// The "client" messages' refusals past the schema: which connection hears of them, and the line logged.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/messaging/jsonText.h"
#include "tests/support/HubFixture.h"
#include "tests/support/LogCapture.h"

using nlohmann::json;

namespace {

const std::string kUnknownKey = "0123456789abcdef0123456789abcdef";

json clientMessage(int32_t id, json client) {
    return {{"msgtype", "client"}, {"requestid", id}, {"client", std::move(client)}};
}

json withKey(const std::string& requestType, const std::string& key) {
    return {{"requesttype", requestType}, {"params", {{"clientkey", key}}}};
}

std::string failure(int32_t id, const std::string& msg) {
    return "{\"msgtype\":\"progress\",\"progress\":{\"result\":{\"msg\":\"" + msg +
           "\"},\"status\":\"failed\"},\"requestid\":" + std::to_string(id) + "}\n";
}

}  // namespace

TEST_F(KeyedHubTest, RefusedClientMessagesLogTheirLineAndAnswerTheSenderOnly) {
    static int keylessSlot;
    ClientHandle const keyless = &keylessSlot;
    hub.ClientHandlerCreate(keyless);
    const std::string head = "MessageHandler.MessageBuilderClient: ";
    const struct {
        const char* name;
        ClientHandle from;
        json message;
        std::string line;   // logged as an error, before "  json=<message>"
        std::string reply;  // to `from`; empty: none
    } cases[] = {
        {"reconnect to an unknown key", keyless, clientMessage(5, withKey("reconnect", kUnknownKey)),
         "Reconnect - NO matching UVClientHandler  clientKey=01234567  requestID=5",
         failure(5, "No matching client key to reconnect")},
        {"queryrequests of an unknown key", keyless, clientMessage(6, withKey("queryrequests", kUnknownKey)),
         "QueryRequests - NO matching UVClientHandler  clientKey=01234567  requestID=6",
         failure(6, "No matching client key")},
        {"connect on a keyed connection", kB, clientMessage(7, {{"requesttype", "connect"}}),
         "Connect - NO matching UVClientHandler.SetClientKey FAILED", failure(7, "No matching client key")},
        {"reconnect on a keyed connection", kB, clientMessage(8, withKey("reconnect", kKeyA)),
         "Connect - NO matching UVClientHandler.SetClientKey FAILED",
         failure(8, "No matching client key to reconnect")},
    };
    vexa::test::LogCapture capture;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture.clear();
        const std::size_t before = log.textsFor(c.from).size();
        const std::string text = compactJson(c.message) + "\n";
        ASSERT_TRUE(hub.FeedData(c.from, text.data(), text.size()));
        hub.SignalMessageBuilder();

        const auto texts = log.textsFor(c.from);
        const std::vector<std::string> replies(texts.begin() + static_cast<std::ptrdiff_t>(before), texts.end());
        EXPECT_EQ(replies, c.reply.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.reply});
        EXPECT_TRUE(capture.has("error", head + c.line + "  json=" + compactJson(c.message))) << capture.text();
    }
    // Neither refused reconnect touched the key's holder.
    std::lock_guard lock(clientsMutex);
    EXPECT_EQ(hub.ClientHandlerFind(kKeyA, false), hub.ClientHandlerFind(kA));
}

TEST_F(KeyedHubTest, QueryRequestsCostsTheSameWhateverTheNumberOfIdsHeld) {
    {
        std::lock_guard lock(clientsMutex);
        for (int32_t id = 1; id <= 1000; ++id) ASSERT_TRUE(hub.ClientHandlerFind(kB)->addRequestID(id));
        for (int32_t id = 1; id <= 100000; ++id) ASSERT_TRUE(hub.ClientHandlerFind(kC)->addRequestID(id));
    }
    // The fastest of several queries from kA, so a busy machine's pauses do
    // not count; each answer goes to the key's holder.
    int32_t nextID = 1;
    const auto fastestQuery = [&](const std::string& key) {
        auto fastest = std::chrono::steady_clock::duration::max();
        for (int attempt = 0; attempt < 7; ++attempt) {
            const std::string text = compactJson(clientMessage(nextID++, withKey("queryrequests", key))) + "\n";
            const auto start = std::chrono::steady_clock::now();
            EXPECT_TRUE(hub.FeedData(kA, text.data(), text.size()));
            hub.SignalMessageBuilder();
            fastest = std::min(fastest, std::chrono::steady_clock::now() - start);
        }
        return fastest;
    };
    fastestQuery(kKeyC);  // warm-up
    const auto thousand = fastestQuery(kKeyB);
    const auto hundredThousand = fastestQuery(kKeyC);
    // Listing every id held took a hundred times as long.
    EXPECT_LT(hundredThousand, 3 * thousand)
        << "1,000 ids: " << thousand.count() << " ns, 100,000 ids: " << hundredThousand.count() << " ns";

    const json answer = json::parse(log.textsFor(kC).back())["progress"]["result"];
    EXPECT_EQ(answer["requests"].back()["requestid"], 100000);
    EXPECT_EQ(answer["requestsomitted"], 100000 - answer["requests"].size());
}
