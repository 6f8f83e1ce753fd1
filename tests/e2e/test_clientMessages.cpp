// Client keys over real connections: connect, reconnect, queries.
#include <algorithm>
#include <cmath>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/LineClient.h"
#include "tests/e2e/RunningServerTest.h"
#include "tests/e2e/ServerProcess.h"
#include "tests/e2e/protocolHelpers.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

using ClientMessages = RunningServerTest;

}  // namespace

// The querycapabilities reply is compared whole, so any added or changed field fails the test.
TEST_F(ClientMessages, ConnectGivesAKeyThatLaterRepliesFollow) {
    LineClient client(server.port());
    const std::string key = connectClient(client, 1);
    client.send(clientLine(2, "querycapabilities", key));
    EXPECT_EQ(readReply(client),
              json({{"msgtype", "progress"},
                    {"progress",
                     {{"result", {{"apiversion", "2"}, {"pipelinecapacity", 2}, {"vexaversion", "2.2002.22"}}},
                      {"status", "complete"}}},
                    {"requestid", 2}}));
    // The key never shows whole in the log.
    EXPECT_TRUE(server.waitForOutput(key.substr(0, 8)));
    EXPECT_EQ(server.output().find(key), std::string::npos);
}

TEST_F(ClientMessages, SecondConnectOnAKeyedConnectionIsRefusedToThatConnection) {
    LineClient client(server.port());
    connectClient(client, 1);
    client.send(clientLine(2, "connect"));
    EXPECT_EQ(readReply(client), failureReply(2, "No matching client key"));
    // The log text must match exactly, including its capitalisation.
    EXPECT_TRUE(server.waitForOutput("Connect - NO matching UVClientHandler.SetClientKey FAILED"));
}

// Another connection that registered the same request id first must not be
// answered in the sender's place.
TEST_F(ClientMessages, KeysAndTheirRefusalsGoToTheSenderNotToAnotherHolderOfTheRequestId) {
    // A client message with an unknown request type is refused with "message parsing failed". Per
    // the comment above, it still leaves request id 1 registered on the bystander.
    const std::string refusedWithId1 = "{\"msgtype\":\"client\",\"requestid\":1,\"client\":{\"requesttype\":\"x\"}}\n";
    LineClient bystander(server.port());
    bystander.send(refusedWithId1);
    // ASSERT ensures the bystander holds id 1 before the sender connects under the same id.
    ASSERT_EQ(readReply(bystander)["progress"]["result"]["msg"], "message parsing failed");

    LineClient sender(server.port());
    const std::string key = connectClient(sender, 1);
    sender.send(clientLine(2, "connect"));
    EXPECT_EQ(readReply(sender), failureReply(2, "No matching client key"));

    // A reconnect with request id 1 takes the key to its own connection.
    sender.close();
    // Waits until the server has seen the sender's EOF, so the reconnect finds a connection that
    // has ended rather than one still open.
    ASSERT_TRUE(server.waitForOutput("UV_EOF == nread")) << server.output();
    LineClient returning(server.port());
    returning.send(clientLine(1, "reconnect", key));
    EXPECT_EQ(readReply(returning)["progress"], json({{"result", {{"clientkey", key}}}, {"status", "complete"}}));
    // Nothing reaches the bystander within 300 ms, even though it registered id 1 first.
    EXPECT_EQ(bystander.readLine(300ms), std::nullopt);
}

TEST_F(ClientMessages, ReconnectTakesTheKeyAndRequestIdsFromAnOpenConnection) {
    LineClient first(server.port());
    const std::string key = connectClient(first, 11);
    LineClient second(server.port());
    second.send(clientLine(21, "reconnect", key));
    const json reply = readReply(second);
    EXPECT_EQ(reply["progress"], json({{"result", {{"clientkey", key}}}, {"status", "complete"}})) << reply;

    second.send(clientLine(22, "queryrequests", key));
    // In the expected order, the reconnect's id 21 comes first, then 11 taken over from the first
    // connection, then the new 22.
    EXPECT_EQ(readReply(second)["progress"]["result"]["requests"],
              json::parse(R"([{"requestid":21},{"requestid":11},{"requestid":22}])"));

    // The old connection is refused from now on.
    first.send(clientLine(12, "querycapabilities", key));
    // Its record left the registry once the reconnect took its ids.
    EXPECT_TRUE(server.waitForOutput("MessageHandler.FeedData: ClientHandlerFind FAILED"));
    // The refused query is answered on neither connection; each wait lasts 300 ms.
    EXPECT_EQ(first.readLine(300ms), std::nullopt);
    EXPECT_EQ(second.readLine(300ms), std::nullopt);
}

TEST_F(ClientMessages, ReconnectFindsAConnectionThatHasEnded) {
    const std::string key = keyOfEndedConnection(1);
    LineClient second(server.port());
    second.send(clientLine(2, "reconnect", key));
    EXPECT_EQ(readReply(second)["progress"]["status"], "complete");
    second.send(clientLine(3, "queryrequests", key));
    // The ended connection held request id 1, which the reconnect's id 2 takes over and lists
    // after itself.
    EXPECT_EQ(readReply(second)["progress"]["result"]["requests"],
              json::parse(R"([{"requestid":2},{"requestid":1},{"requestid":3}])"));
}

TEST_F(ClientMessages, ReconnectWithAnUnknownOrShortKeyFailsOnTheSender) {
    LineClient client(server.port());
    // A well-formed 32-hex-digit key that no one holds and a key of the wrong form get the same
    // refusal.
    client.send(clientLine(5, "reconnect", "0123456789abcdef0123456789abcdef"));
    EXPECT_EQ(readReply(client), failureReply(5, "No matching client key to reconnect"));
    client.send(clientLine(6, "reconnect", "241-6078"));
    EXPECT_EQ(readReply(client), failureReply(6, "No matching client key to reconnect"));
}

TEST_F(ClientMessages, QueryRequestsWithAnUnknownKeyFailsOnTheSender) {
    LineClient client(server.port());
    client.send(clientLine(5, "queryrequests", "0123456789abcdef0123456789abcdef"));
    EXPECT_EQ(readReply(client), failureReply(5, "No matching client key"));
}

TEST_F(ClientMessages, TwoClientsAtOnceKeepTheirRepliesApart) {
    LineClient a(server.port());
    LineClient b(server.port());
    // The same request id on both: each connection holds its own.
    const std::string keyA = connectClient(a, 1);
    const std::string keyB = connectClient(b, 1);
    EXPECT_NE(keyA, keyB);
    // All ten requests go out on both connections before any reply is read, so the server handles
    // them interleaved.
    for (int id = 2; id < 12; ++id) {
        a.send(clientLine(id, "queryrequests", keyA));
        b.send(clientLine(id, "queryrequests", keyB));
    }
    // Replies are read alternately from the two connections. Each must carry its own connection's
    // key, with ids arriving in the order they were sent.
    for (int id = 2; id < 12; ++id) {
        const json fromA = readReply(a);
        const json fromB = readReply(b);
        EXPECT_EQ(fromA["progress"]["result"]["clientkey"], keyA);
        EXPECT_EQ(fromB["progress"]["result"]["clientkey"], keyB);
        EXPECT_EQ(fromA["requestid"], id);
        EXPECT_EQ(fromB["requestid"], id);
    }
}

TEST(ClientCapabilities, PipelineCapacityIsTheWorkerCount) {
    ServerProcess server;
    // The worker count set here through the environment is what the reply reports as
    // pipelinecapacity.
    server.setEnv("VEXA_MAX_PIPELINE_THREAD_COUNT", "5");
    server.start();
    ASSERT_TRUE(server.waitUntilListening()) << server.output();
    LineClient client(server.port());
    const std::string key = connectClient(client, 1);
    client.send(clientLine(2, "querycapabilities", key));
    EXPECT_EQ(readReply(client)["progress"]["result"]["pipelinecapacity"], 5);
}

// A "queryrequests" reply grows with the ids the connection holds, so its size
// can be set to the byte: 10240 bytes (line feed included) go out whole, 10241
// are shortened to the newest ids that fit.
TEST(TransportLimit, RepliesUpToTenKilobytesAreSentWholeLargerOnesShortened) {
    // Each target gets a fresh server, so the only ids the connection holds are the ones this pass
    // registers.
    for (const std::size_t target : {std::size_t{10240}, std::size_t{10241}}) {
        ServerProcess server;
        server.start();
        ASSERT_TRUE(server.waitUntilListening()) << server.output();
        LineClient client(server.port());
        const std::string key = connectClient(client, 1);

        // Reply text with ids 1 and 2 only; every further id adds 15 + digits bytes.
        const json base = {{"msgtype", "progress"},
                           {"progress",
                            {{"result", {{"clientkey", key}, {"requests", {{{"requestid", 1}}, {{"requestid", 2}}}}}},
                             {"status", "complete"}}},
                           {"requestid", 2}};
        // Bytes the filler entries must add: the target minus the compact base reply and its line
        // feed.
        std::size_t remaining = target - (base.dump().size() + 1);
        std::vector<int> digits;
        while (remaining > 0) {
            // Entries of 24 bytes (9 digits) until the rest can be split into 16..24-byte pieces.
            const std::size_t piece =
                remaining >= 24 + 16 || remaining <= 24 ? std::min<std::size_t>(remaining, 24) : remaining - 16;
            ASSERT_GE(piece, 16u);
            digits.push_back(static_cast<int>(piece - 15));
            remaining -= piece;
        }
        std::string fillers;
        int counter[10] = {};
        for (int d : digits) {
            // Gives d-digit ids counting up from 10^(d-1) + 2; for example, the first 9-digit id
            // is 100000002.
            const int id = static_cast<int>(std::pow(10, d - 1)) + 2 + counter[d]++;  // distinct, never 1 or 2
            fillers += clientLine(id, "querycapabilities", "nobody-holds-this-key");
        }
        // All fillers go out in one write, ahead of the queryrequests request.
        client.send(fillers);
        client.send(clientLine(2, "queryrequests", key));
        if (target == 10240) {
            const auto reply = client.readLine();
            ASSERT_TRUE(reply.has_value());
            EXPECT_EQ(reply->size(), target);
        } else {
            // One byte more: the oldest ids give way to a count of those left out.
            const auto reply = client.readLine();
            ASSERT_TRUE(reply.has_value());
            EXPECT_LE(reply->size(), 10240u);
            const json result = json::parse(*reply)["progress"]["result"];
            // At least one id is left out, and the newest id, 2, is still the last entry in the
            // list.
            EXPECT_GE(result["requestsomitted"], 1) << *reply;
            EXPECT_EQ(result["requests"].back()["requestid"], 2) << *reply;
            // Ids shown plus the omitted count must equal every filler id plus ids 1 and 2.
            EXPECT_EQ(result["requests"].size() + result["requestsomitted"].get<std::size_t>(), digits.size() + 2);
        }
    }
}
