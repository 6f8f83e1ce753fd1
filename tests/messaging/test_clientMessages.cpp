// The "client" messages' refusals past the schema: which connection hears of them, and the line logged.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/messaging/jsonText.h"
#include "tests/support/HubFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WorkCost.h"

using nlohmann::json;
namespace fs = std::filesystem;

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
    // A connection that may hold a million ids: a walk past them all then
    // costs more than the answer itself.
    const fs::path config = fs::temp_directory_path() / ("vexa-query-" + std::to_string(::getpid()) + ".cfg");
    std::ofstream(config) << "MaxRequestIDsPerConnection:1000000\n";
    VexaConfig::Create(config.string());
    fs::remove(config);
    static int manySlot;
    ClientHandle const kMany = &manySlot;
    const std::string kKeyMany(32, 'd');
    connectKeyed(hub, kMany, kKeyMany);
    constexpr int32_t kMost = 1000000;
    {
        std::lock_guard lock(clientsMutex);
        // Ids as wide as the newest of the million, so both answers list as many.
        for (int32_t id = kMost - 999; id <= kMost; ++id) ASSERT_TRUE(hub.ClientHandlerFind(kB)->addRequestID(id));
        for (int32_t id = 1; id <= kMost; ++id) ASSERT_TRUE(hub.ClientHandlerFind(kMany)->addRequestID(id));
    }
    // Both answers are full and alike, so they differ only in the ids held;
    // each goes to the key's holder.
    int32_t nextID = 1;
    const auto queries = [&](const std::string& key) {
        for (int query = 0; query < 20; ++query) {
            const std::string text = compactJson(clientMessage(nextID++, withKey("queryrequests", key))) + "\n";
            ASSERT_TRUE(hub.FeedData(kA, text.data(), text.size()));
            hub.SignalMessageBuilder();
        }
    };
    // A thousand times the ids cost about the same (measured 0.95 to 0.97);
    // walking every id held, over twice as much (2.25).
    const double growth = vexa::test::costRatio([&] { queries(kKeyB); }, [&] { queries(kKeyMany); });
    EXPECT_LT(growth, 1.6);

    const json answer = json::parse(log.textsFor(kMany).back())["progress"]["result"];
    EXPECT_EQ(answer["requests"].back()["requestid"], kMost);
    EXPECT_EQ(answer["requestsomitted"], kMost - answer["requests"].size());
    EXPECT_EQ(json::parse(log.textsFor(kB).back())["progress"]["result"]["requests"].size(), answer["requests"].size());
}
