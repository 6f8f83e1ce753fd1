// Request messages run by the workers: ping, cancel, jobs that cannot start.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/LineClient.h"
#include "tests/e2e/RunningServerTest.h"
#include "tests/e2e/protocolHelpers.h"

using namespace std::chrono_literals;
using nlohmann::json;

using Requests = RunningServerTest;

// A ping gets two replies, "starting" and then "complete", built by progressReply with no result
// field.
TEST_F(Requests, PingGivesStartingThenCompleteWithoutResult) {
    LineClient client(server.port());
    const std::string key = connectClient(client, 1);
    client.send(requestLine(2, "ping", key));
    EXPECT_EQ(readReply(client), progressReply(2, "starting"));
    EXPECT_EQ(readReply(client), progressReply(2, "complete"));
}

TEST_F(Requests, CancelOfAllWithNothingRunningCompletes) {
    LineClient client(server.port());
    const std::string key = connectClient(client, 1);
    // A requestid of -1 targets every running request; with none running, the cancel completes,
    // and the log shows that zero pipeline stops were issued.
    client.send(requestLine(2, "cancel", key, {{"requestid", -1}}));
    EXPECT_EQ(readReply(client), progressReply(2, "starting"));
    EXPECT_EQ(readReply(client), progressReply(2, "complete"));
    EXPECT_TRUE(server.waitForOutput("PipelinePool::StopRunningPipelines: issuing 0 pipeline stops ..."));
}

TEST_F(Requests, CancelOfAnUnknownRequestFailsTwice) {
    LineClient client(server.port());
    const std::string key = connectClient(client, 1);
    // Request 77 was never sent, so the cancel fails twice: first with the specific reason, then
    // with the generic final failure.
    client.send(requestLine(2, "cancel", key, {{"requestid", 77}}));
    EXPECT_EQ(readReply(client), progressReply(2, "starting"));
    EXPECT_EQ(readReply(client), failureReply(2, "Did not find matching request to cancel"));
    EXPECT_EQ(readReply(client), failureReply(2, "Pipeline Run FAILED"));
}

TEST_F(Requests, UnknownOrEndedKeysAreDroppedWithoutReply) {
    // This yields a key whose connection has already ended; it is then used from a different
    // connection.
    const std::string endedKey = keyOfEndedConnection(1);
    LineClient client(server.port());
    client.send(requestLine(1, "ping", "0123456789abcdef0123456789abcdef"));
    client.send(requestLine(2, "ping", endedKey));
    // No line may arrive within 300 ms: both pings are dropped without a reply.
    EXPECT_EQ(client.readLine(300ms), std::nullopt);
    // The log shows only the first 8 characters of the key that was refused.
    EXPECT_TRUE(server.waitForOutput("MessageHandler.MessageBuilderRequest: FAILED to validate clientKey=01234567"));
}

TEST(RequestFailures, AJobThatCannotStartFailsAndTheWorkerServesTheNextRequest) {
    ServerProcess server;
    const auto pipelines = server.root() / "no-pipelines";
    std::filesystem::create_directories(pipelines);
    // Pipelines are loaded from an empty folder, and the "video" is plain text, so no
    // detect.analyze job can start.
    server.setEnv("DIR_PIPELINES_BASE", pipelines.string());
    const auto video = server.root() / "clip.mp4";
    std::ofstream(video) << "not really a video";
    server.start();
    ASSERT_TRUE(server.waitUntilListening()) << server.output();

    LineClient client(server.port());
    const std::string key = connectClient(client, 1);
    const json params = {
        {"detectiontypes", {"car"}}, {"videopath", video.string()}, {"videotype", "file"}, {"outputthumbspath", ""}};
    // More requests than workers: every worker that failed goes on serving.
    for (int id = 2; id < 6; ++id) client.send(requestLine(id, "detect.analyze", key, params));
    client.send(requestLine(6, "ping", key));
    std::map<int, std::vector<std::string>> statuses;
    // Ten replies are expected, two per request. They are grouped by request id because replies to
    // different requests may interleave.
    for (int i = 0; i < 10; ++i) {
        const json reply = readReply(client);
        ASSERT_FALSE(reply.is_null()) << server.output();
        statuses[reply["requestid"]].push_back(reply["progress"]["status"]);
    }
    // Each analyze must give exactly "starting" then "failed", with no further message.
    for (int id = 2; id < 6; ++id) EXPECT_EQ(statuses[id], (std::vector<std::string>{"starting", "failed"})) << id;
    EXPECT_EQ(statuses[6], (std::vector<std::string>{"starting", "complete"}));
}

TEST(RequestFailures, APipelineWritingOneStreamFromTwoOutputsFailsItsRequestAndTheServerGoesOn) {
    ServerProcess server;
    const auto pipelines = server.root() / "pipelines";
    std::filesystem::create_directories(pipelines / "detect_analyze");
    // The shipped pipeline file is copied with one edit, so that only the timestamp wiring differs
    // from it.
    std::ifstream shipped(std::filesystem::path(VEXA_SOURCE_DIR) / "pipelines" / "detect_analyze" /
                          "detect_analyze.yaml");
    std::string text((std::istreambuf_iterator<char>(shipped)), std::istreambuf_iterator<char>());
    const std::string timestampOut = "timestamp: oneFrameTimestamp";
    const auto at = text.find(timestampOut);
    ASSERT_NE(at, std::string::npos);
    // The edit makes the source node write stream oneVideoFrame twice, which the server must
    // refuse when it builds the pipeline.
    text.replace(at, timestampOut.size(), "timestamp: oneVideoFrame");  // the source's first node
    std::ofstream(pipelines / "detect_analyze" / "detect_analyze.yaml") << text;
    server.setEnv("DIR_PIPELINES_BASE", pipelines.string());
    server.start();
    ASSERT_TRUE(server.waitUntilListening()) << server.output();

    LineClient client(server.port());
    const std::string key = connectClient(client, 1);
    const json params = {{"detectiontypes", {"car"}},
                         {"videopath", (server.root() / "jsonSchema.txt").string()},
                         {"videotype", "file"},
                         {"outputthumbspath", ""}};
    client.send(requestLine(2, "detect.analyze", key, params));
    EXPECT_EQ(readReply(client), progressReply(2, "starting"));
    EXPECT_EQ(readReply(client)["progress"]["status"], "failed");
    EXPECT_TRUE(server.waitForOutput("stream 'oneVideoFrame' is written twice by node 'source'")) << server.output();
    // The server must still serve a ping after the failed request.
    expectPingServed(client, key, 3);
}
