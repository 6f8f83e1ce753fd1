// The reply path: envelopes, subscriptions, batches and their flush.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/messaging/ProtocolConstants.h"
#include "tests/support/HubFixture.h"

using nlohmann::json;

namespace {

// Drives the reply path of a hub fixture whose clients hold keys. SendClientMessage builds an
// envelope, refuses what fails its checks, and writes the text to the client holding the key at
// once. For frames of a subscribed request it holds them and sends them grouped in a framebatch
// instead. FlushClientMessages sends what is held for one key and request id, then forgets that
// request. The fixture's log records the texts each handle received, and batches parses them back
// into timestamp lists. The cases cover envelope format, refusals, batch sizes and the one-message
// cap, separation by key, marker-key replies, the queryrequests answer and setStatusFailed.
std::shared_ptr<RequestInfo> subscribedRequest(const std::string& key, int32_t id,
                                               std::vector<std::pair<std::string, int32_t>> subscriptions) {
    auto request = std::make_shared<RequestInfo>("VideoDetectAnalyze", key, id, nullptr);
    // Each pair subscribes the request to a message type with a group size.
    for (const auto& [type, size] : subscriptions) request->addSubscribed(type, size);
    return request;
}

json frame(int64_t timestamp, std::size_t padding = 0) {
    json payload = {{"timestamp", timestamp}};
    // Padding bytes in the object id set the frame's size, for example 3000 for frames of about 3
    // KB.
    if (padding) payload["objects"] = {{{"objectid", std::string(padding, 'o')}, {"box", "[0,0,1,1]"}}};
    return payload;
}

// Frame timestamps of every framebatch among `texts`, one list per message.
std::vector<std::vector<int64_t>> batches(const std::vector<std::string>& texts) {
    std::vector<std::vector<int64_t>> out;
    for (const auto& text : texts) {
        const json message = json::parse(text);
        // Any text passed here must be a framebatch, or the test fails.
        EXPECT_EQ(message["msgtype"], "framebatch") << text;
        std::vector<int64_t> stamps;
        for (const auto& f : message["framebatch"]) stamps.push_back(f["timestamp"]);
        out.push_back(stamps);
    }
    return out;
}

using Replies = KeyedHubTest;

}  // namespace

TEST_F(Replies, EnvelopeIsCompactWithSortedKeysAndALineFeed) {
    // No request is passed, so nothing is batched and each reply goes out at once.
    hub.SendClientMessage(protocol::kFrame, kKeyA, 7, {{"timestamp", 40000}}, nullptr);
    hub.SendClientMessage(protocol::kProgress, kKeyA, 7, {{"status", "running"}, {"result", {{"framenumber", 0}}}},
                          nullptr);
    // Keys come out sorted with no spaces, the payload sits under its msgtype, and each text ends
    // in a line feed.
    EXPECT_EQ(log.textsFor(kA),
              (std::vector<std::string>{"{\"frame\":{\"timestamp\":40000},\"msgtype\":\"frame\",\"requestid\":7}\n",
                                        "{\"msgtype\":\"progress\",\"progress\":{\"result\":{\"framenumber\":0},"
                                        "\"status\":\"running\"},\"requestid\":7}\n"}));
    EXPECT_TRUE(log.textsFor(kB).empty());
}

TEST_F(Replies, UnknownTypesAndSchemaRefusalsSendNothing) {
    // An empty framebatch, an unknown type, an invalid status and an unknown key each produce no
    // text.
    hub.SendClientMessage(protocol::kFrameBatch, kKeyA, 1, json::array(), nullptr);
    hub.SendClientMessage("bogus", kKeyA, 1, json::object(), nullptr);
    hub.SendClientMessage(protocol::kProgress, kKeyA, 1, {{"status", "not a status"}}, nullptr);
    hub.SendClientMessage(protocol::kProgress, "unknown-client-key-0000000000000", 1, {{"status", "complete"}},
                          nullptr);
    EXPECT_TRUE(log.textsFor(kA).empty());
}

TEST_F(Replies, FrameBatchOfThreeOverSevenFramesGivesThreeThreeAndOneAtTheFlush) {
    auto request = subscribedRequest(kKeyA, 9, {{"frame", 3}});
    for (int64_t t = 0; t < 7; ++t) hub.SendClientMessage(protocol::kFrame, kKeyA, 9, frame(t), request);
    // With a group size of 3, seven frames give two full batches that leave at once, while frame 6
    // waits.
    EXPECT_EQ(batches(log.textsFor(kA)), (std::vector<std::vector<int64_t>>{{0, 1, 2}, {3, 4, 5}}));
    hub.FlushClientMessages(kKeyA, 9);
    EXPECT_EQ(batches(log.textsFor(kA)), (std::vector<std::vector<int64_t>>{{0, 1, 2}, {3, 4, 5}, {6}}));
    EXPECT_EQ(json::parse(log.textsFor(kA)[0])["requestid"], 9);

    // The flush forgot the request: a second flush sends nothing.
    hub.FlushClientMessages(kKeyA, 9);
    EXPECT_EQ(log.textsFor(kA).size(), 3u);
}

TEST_F(Replies, EmptyFlushSendsNothing) {
    auto request = subscribedRequest(kKeyA, 9, {{"frame", 2}});
    for (int64_t t = 0; t < 4; ++t) hub.SendClientMessage(protocol::kFrame, kKeyA, 9, frame(t), request);
    // The four frames already left as two batches of 2, so the flush has nothing to send; id 10
    // was never used.
    hub.FlushClientMessages(kKeyA, 9);
    hub.FlushClientMessages(kKeyA, 10);
    EXPECT_EQ(log.textsFor(kA).size(), 2u);
}

TEST_F(Replies, SubscriptionsDropSendOrBatch) {
    // "frame" only: objects and progress of the request are dropped; a reply
    // without the request still goes out.
    auto request = subscribedRequest(kKeyA, 3, {{"frame", 1}, {"object", 4}});
    // With a group size of 1 the frame goes out as a plain frame message, not a framebatch.
    hub.SendClientMessage(protocol::kFrame, kKeyA, 3, frame(1), request);
    hub.SendClientMessage(protocol::kProgress, kKeyA, 3, {{"status", "running"}, {"result", {{"framenumber", 0}}}},
                          request);
    hub.SendClientMessage(protocol::kObject, kKeyA, 3,
                          {{"objectid", "o1"},
                           {"objecttype", "person"},
                           {"firstframetimestamp", 1},
                           {"lastframetimestamp", 1},
                           {"bestframetimestamp", 1},
                           {"detectionscore", 0.9}},
                          request);
    hub.SendClientMessage(protocol::kProgress, kKeyA, 3, {{"status", "complete"}}, nullptr);
    const auto texts = log.textsFor(kA);
    // Three texts are expected: the frame, the object and the request-less complete; the
    // subscribed request's running progress is dropped.
    ASSERT_EQ(texts.size(), 3u) << (texts.empty() ? "" : texts.back());
    EXPECT_EQ(json::parse(texts[0])["msgtype"], "frame");
    // A type other than "frame" is never grouped: subscribed with 4 it goes out at once.
    EXPECT_EQ(json::parse(texts[1])["msgtype"], "object");
    EXPECT_EQ(json::parse(texts[2])["progress"]["status"], "complete");
}

TEST_F(Replies, BatchesOfTwoClientsWithTheSameRequestIdStayApart) {
    auto requestA = subscribedRequest(kKeyA, 5, {{"frame", 2}});
    auto requestB = subscribedRequest(kKeyB, 5, {{"frame", 2}});
    hub.SendClientMessage(protocol::kFrame, kKeyA, 5, frame(100), requestA);
    hub.SendClientMessage(protocol::kFrame, kKeyB, 5, frame(200), requestB);
    hub.SendClientMessage(protocol::kFrame, kKeyA, 5, frame(101), requestA);
    // Flushing B sends only B's frame, while A's two frames already left as their own batch of 2.
    hub.FlushClientMessages(kKeyB, 5);
    EXPECT_EQ(batches(log.textsFor(kA)), (std::vector<std::vector<int64_t>>{{100, 101}}));
    EXPECT_EQ(batches(log.textsFor(kB)), (std::vector<std::vector<int64_t>>{{200}}));
}

TEST_F(Replies, FrameBatchLeavesAsSoonAsItFillsOneMessage) {
    // However large the subscribed batch, no more frames are held than one message carries.
    for (const int32_t size : {10, 2147483647}) {
        SCOPED_TRACE(size);
        const std::size_t before = log.textsFor(kA).size();
        auto request = subscribedRequest(kKeyA, 4, {{"frame", size}});
        for (int64_t t = 0; t < 10; ++t) hub.SendClientMessage(protocol::kFrame, kKeyA, 4, frame(t, 3000), request);
        auto texts = log.textsFor(kA);
        // Only this round's texts are counted, because the earlier round's texts are still in the
        // log.
        texts.erase(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(before));
        // Three frames of ~3 KB fill a message; the tenth waits for the flush.
        EXPECT_EQ(batches(texts), (std::vector<std::vector<int64_t>>{{0, 1, 2}, {3, 4, 5}, {6, 7, 8}}));
        for (const auto& text : texts) EXPECT_LE(text.size(), 10240u);
        hub.FlushClientMessages(kKeyA, 4);
        // The flush sends the tenth frame on its own.
        EXPECT_EQ(batches({log.textsFor(kA).back()}), (std::vector<std::vector<int64_t>>{{9}}));
    }
}

TEST_F(Replies, MarkerKeyRepliesReachTheKeylessHolderOfTheRequestId) {
    int slotC;
    ClientHandle const c = &slotC;
    hub.ClientHandlerCreate(c);
    const std::string line = "{\"msgtype\":\"x\",\"requestid\":44}\n";
    // The fed line carries requestid 44; after CheckData parses it, this keyless connection
    // answers for 44.
    ASSERT_TRUE(hub.FeedData(c, line.data(), line.size()));
    {
        // CheckData is called with clientsMutex held.
        std::lock_guard lock(clientsMutex);
        json message;
        ASSERT_TRUE(hub.ClientHandlerFind(c)->CheckData(message));
    }
    json payload = json::object();
    setStatusFailed(payload, "No matching client key");
    // Replies sent with kSecretNoClientKey reach the keyless connection that holds the request id,
    // not a client found by key.
    hub.SendClientMessage(protocol::kProgress, kSecretNoClientKey, 44, payload, nullptr);
    hub.SendClientMessage(protocol::kProgress, kSecretNoClientKey, 45, payload, nullptr);  // nobody holds 45
    EXPECT_EQ(log.textsFor(c), (std::vector<std::string>{"{\"msgtype\":\"progress\",\"progress\":{\"result\":{\"msg\":"
                                                         "\"No matching client key\"},\"status\":\"failed\"},"
                                                         "\"requestid\":44}\n"}));
}

TEST_F(Replies, QueryRequestsOfAConnectionWithoutIdsAnswersNull) {
    int slotC;
    ClientHandle const c = &slotC;
    hub.ClientHandlerCreate(c);
    const std::string line = "{\"client\":{\"params\":{\"clientkey\":\"" + kKeyA +
                             "\"},\"requesttype\":\"queryrequests\"},\"msgtype\":\"client\",\"requestid\":1}\n";
    ASSERT_TRUE(hub.FeedData(c, line.data(), line.size()));
    // The answer reaches kA, the connection already holding kKeyA, and not c, which sent the
    // query.
    hub.SignalMessageBuilder();
    ASSERT_EQ(log.textsFor(kA).size(), 1u);
    // A connection holding no ids gets null for requests, not an empty list.
    EXPECT_EQ(json::parse(log.textsFor(kA)[0])["progress"]["result"],
              json({{"clientkey", kKeyA}, {"requests", nullptr}}));
}

TEST(SetStatusFailed, KeepsOtherMembersAndMakesTheResultObject) {
    json payload = {{"status", "running"}, {"extra", 1}};
    // status becomes failed, extra stays, and result is created to hold msg.
    setStatusFailed(payload, "Pipeline Run FAILED");
    EXPECT_EQ(payload, json({{"status", "failed"}, {"extra", 1}, {"result", {{"msg", "Pipeline Run FAILED"}}}}));
    json withResult = {{"result", {{"framenumber", 3}}}};
    setStatusFailed(withResult, "x");
    // An existing result object keeps its members and gains msg.
    EXPECT_EQ(withResult, json({{"status", "failed"}, {"result", {{"framenumber", 3}, {"msg", "x"}}}}));
}
