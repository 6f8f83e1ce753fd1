// Framing, validation and dispatch over real TCP connections.
#include <signal.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/LineClient.h"
#include "tests/e2e/RunningServerTest.h"
#include "tests/e2e/ServerProcess.h"

using namespace std::chrono_literals;

namespace {

// The exact reply, byte for byte with its closing line feed, that a schema-invalid line draws; it
// carries requestid -1, not the id the client sent, so the tests compare whole lines against it.
const std::string kParseFailure =
    "{\"msgtype\":\"progress\",\"progress\":{\"result\":{\"msg\":\"message parsing failed\"},\"status\":\"failed\"},"
    "\"requestid\":-1}\n";

// A complete connect request ending in a line feed, so the server treats it as one finished
// message; its id decides which dispatch log line appears.
std::string connectLine(int requestID) {
    return "{\"client\":{\"requesttype\":\"connect\"},\"msgtype\":\"client\",\"requestid\":" +
           std::to_string(requestID) + "}\n";
}

// The log text expected when a client message with this id is dispatched; the two spaces before
// msgType must match exactly.
std::string dispatched(int requestID) {
    return "MessageHandler.MessageBuilder: requestID=" + std::to_string(requestID) + "  msgType=client";
}

using Framing = RunningServerTest;

}  // namespace

TEST_F(Framing, SchemaInvalidLineGetsTheFixedReplyOnItsConnectionOnly) {
    // Pins the literal at 111 bytes, line feed included, so an accidental edit to it fails here
    // instead of as a mismatch in every test below.
    ASSERT_EQ(kParseFailure.size(), 111u);
    LineClient sender(server.port());
    LineClient bystander(server.port());
    sender.send("{\"msgtype\":\"bogus\",\"requestid\":5}\n");
    EXPECT_EQ(sender.readLine(), kParseFailure);
    // Nothing within 300 ms on the second connection shows the reply went only to the sender.
    EXPECT_EQ(bystander.readLine(300ms), std::nullopt);
    EXPECT_TRUE(server.waitForOutput("MessageHandler.CheckData: jsonSchemaValidator.Validate FAILED for msgAsString="));

    // A refused line does not hold back the lines behind it in the same chunk.
    sender.send("{\"msgtype\":\"bogus\",\"requestid\":6}\n{\"msgtype\":\"bogus\",\"requestid\":7}\n");
    EXPECT_EQ(sender.readLine(), kParseFailure);
    EXPECT_EQ(sender.readLine(), kParseFailure);
}

TEST_F(Framing, AClientThatResetsWithRepliesPendingDoesNotEndTheServer) {
    // Replies still being written when the reset arrives make the server's
    // writes fail; that must end those writes, not the process.
    std::string refused;
    // Each of the 3000 refused lines draws a reply, so many replies are still being written when
    // reset() follows straight after send.
    for (int id = 1; id <= 3000; ++id) refused += "{\"msgtype\":\"bogus\",\"requestid\":" + std::to_string(id) + "}\n";
    for (int round = 0; round < 3; ++round) {
        LineClient attacker(server.port());
        attacker.send(refused);
        attacker.reset();
        std::this_thread::sleep_for(200ms);
    }
    // No exit within 500 ms means the process is still running after three resets.
    EXPECT_EQ(server.waitForExit(500ms), std::nullopt) << server.output();
    LineClient client(server.port());
    client.send(connectLine(1));
    // The 9000 refused lines are logged first; sanitized builds on a busy machine take a while.
    const auto reply = client.readLine();
    ASSERT_TRUE(reply.has_value()) << server.output();
    EXPECT_NE(reply->find("\"clientkey\""), std::string::npos) << *reply;
}

TEST_F(Framing, BadJsonAndRepeatedRequestIdAreDroppedWithoutReply) {
    LineClient client(server.port());
    client.send("this is not json\n");
    client.send(connectLine(7));
    // The same id again: addRequestID refuses it, so it gets neither a reply nor a dispatch.
    client.send(connectLine(7));
    EXPECT_TRUE(
        server.waitForOutput("UVClientHandler.CheckData: incoming message BAD JSON  oneMessage=this is not json"));
    EXPECT_TRUE(server.waitForOutput("UVClientHandler.CheckData: addRequestID FAILED  oneMessage="));
    // Only the first connect is answered.
    const auto reply = client.readLine();
    ASSERT_TRUE(reply.has_value());
    EXPECT_NE(reply->find("\"clientkey\""), std::string::npos) << *reply;
    EXPECT_EQ(client.readLine(300ms), std::nullopt);
    const std::string out = server.output();
    // find and rfind agree only if the dispatch line occurs once; the connect reply above shows it
    // occurred at all.
    EXPECT_EQ(out.find(dispatched(7)), out.rfind(dispatched(7))) << "the repeated id was dispatched twice";
}

TEST_F(Framing, ThreeLinesInOneChunkAreDispatchedInOrder) {
    LineClient client(server.port());
    client.send(connectLine(1) + connectLine(2) + connectLine(3));
    // Once the third is logged the first two are too, so one snapshot of the output can be
    // compared.
    ASSERT_TRUE(server.waitForOutput(dispatched(3)));
    const std::string out = server.output();
    const auto first = out.find(dispatched(1));
    const auto second = out.find(dispatched(2));
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(first, second);
    EXPECT_LT(second, out.find(dispatched(3)));
}

TEST_F(Framing, LineSplitOverSeveralWritesWaitsForItsLineFeed) {
    LineClient client(server.port());
    const std::string line = connectLine(42);
    client.send(line.substr(0, 10));
    std::this_thread::sleep_for(100ms);
    client.send(line.substr(10, 20));
    std::this_thread::sleep_for(100ms);
    // Thirty bytes have arrived but not the line feed, which is in the last part, so nothing may
    // be dispatched yet.
    EXPECT_EQ(server.output().find(dispatched(42)), std::string::npos);
    client.send(line.substr(30));
    EXPECT_TRUE(server.waitForOutput(dispatched(42)));
}

TEST_F(Framing, DisconnectingClientIsInvalidatedAndOthersGoOn) {
    {
        LineClient leaving(server.port());
        // The unterminated line stays in the server's buffer when the block ends; the log lines
        // awaited below show the server saw EOF and invalidated that client.
        leaving.send("{\"msgtype\":\"client\",\"requestid\":1");  // partial line, never completed
    }
    EXPECT_TRUE(server.waitForOutput("main.data_to_message_handler: UV_EOF == nread"));
    EXPECT_TRUE(server.waitForOutput("MessageHandler.ClientHandlerInvalidate: uvClient="));

    LineClient staying(server.port());
    staying.send("{\"msgtype\":\"bogus\",\"requestid\":1}\n");
    EXPECT_EQ(staying.readLine(), kParseFailure);
}

TEST_F(Framing, OverlongLineClosesTheConnection) {
    LineClient flooding(server.port());
    const std::string chunk(64 * 1024, 'x');
    try {
        // 17 chunks of 64 KiB make 1,114,112 bytes, past 1 MiB (1,048,576) with no line feed; a
        // send may throw once the server has closed.
        for (int i = 0; i < 17; ++i) flooding.send(chunk);  // just over 1 MiB, no line feed
    } catch (const std::exception&) {
        // The server may already have closed its end.
    }
    EXPECT_TRUE(flooding.waitForClose());
    EXPECT_TRUE(server.waitForOutput("MessageHandler.FeedData: ERROR  line exceeds"));

    // A new connection afterwards shows the server still serves other clients.
    LineClient other(server.port());
    other.send("{\"msgtype\":\"bogus\",\"requestid\":1}\n");
    EXPECT_EQ(other.readLine(), kParseFailure);
}
