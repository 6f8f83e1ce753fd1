// Replies that outgrow one message, the order of "queryrequests", and a client that stops reading.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/LineClient.h"
#include "tests/e2e/RunningServerTest.h"
#include "tests/e2e/ServerProcess.h"
#include "tests/e2e/protocolHelpers.h"
#include "tests/support/HangGuard.h"
#include "tests/support/LogTally.h"
#include "tools/sample/Sample.hpp"

using nlohmann::json;
namespace fs = std::filesystem;

// A sanitizer's allocator keeps freed memory in quarantine: resident memory
// says nothing about what the server holds then.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VEXA_SANITIZED_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VEXA_SANITIZED_ALLOCATOR 1
#endif
#endif

namespace {

// Every line the server writes is expected to stay within this many bytes: each line these tests
// read is checked against it, and the query reply must come within 100 bytes of it.
constexpr std::size_t kMaxLineBytes = 10240;

// A still picture with `count` faces in a grid of 40-pixel cells.
void writeFaces(const fs::path& path, int count) {
    // Cells are laid out 20 to a row, so the picture is 800 pixels wide whatever the count.
    constexpr int kColumns = 20;
    // Rounds the row count up: 300 faces give (300 + 19) / 20 = 15 rows, so a 800x600 picture, and
    // 1 face gives 1 row, so a 800x40 picture.
    const int rows = (count + kColumns - 1) / kColumns;
    // A single frame at 1 fps is enough for a still picture; "objects" starts empty and gets one
    // entry per face.
    json scene = {{"width", kColumns * 40},  {"height", rows * 40},     {"fps", 1}, {"frames", 1},
                  {"background", "#404850"}, {"objects", json::array()}};
    for (int i = 0; i < count; ++i) {
        // Each face is a 36x36 box inset 2 pixels in its 40-pixel cell, so face 25 sits in column
        // 5, row 1, with its box at (202, 42); track ids count from 1 and identities cycle through
        // 1 to 7.
        scene["objects"].push_back({{"class", "face"},
                                    {"trackId", i + 1},
                                    {"frames", {0, 0}},
                                    {"from", {(i % kColumns) * 40 + 2, (i / kColumns) * 40 + 2, 36, 36}},
                                    {"score", 0.9},
                                    {"identity", i % 7 + 1}});
    }
    // The scene is parsed under the file's own name and rendered into the picture at `path`, so
    // both test pictures can live in one folder.
    vexa::sample::writeStillSample(vexa::sample::parseScene(scene.dump(), path.filename().string()), 0, path.string());
}

// The request's progress messages up to its final one ("complete" or the
// worker's "Pipeline ..." failure), each line checked to fit the limit.
std::vector<json> progressUntilFinal(LineClient& client, int requestID) {
    std::vector<json> progress;
    // Lines of other requests and other message types are skipped, but they are still held to the
    // size limit, because the check below comes before the filter.
    for (;;) {
        const auto line = client.readLine();
        // No line means a timeout or a closed connection; the failure is recorded and the messages
        // gathered so far are returned as they are.
        if (!line) {
            ADD_FAILURE() << "no final progress for request " << requestID;
            return progress;
        }
        EXPECT_LE(line->size(), kMaxLineBytes);
        const json message = json::parse(*line);
        // The request id is compared as JSON, so the reply's id must be a number equal to
        // `requestID`.
        if (message["msgtype"] != "progress" || message["requestid"] != requestID) continue;
        progress.push_back(message["progress"]);
        const json& last = progress.back();
        if (last["status"] == "complete") return progress;
        // "result" may be missing or not an object; both cases give an empty message, so such a
        // "failed" does not end the loop.
        const json result = last.value("result", json::object());
        const std::string msg = result.is_object() ? result.value("msg", "") : "";
        // Only a failure whose message starts with "Pipeline " is final. An earlier failure, such
        // as "result too large", is kept in the list and reading goes on, which is how the callers
        // see both failures of one request.
        if (last["status"] == "failed" && msg.starts_with("Pipeline ")) return progress;
    }
}

}  // namespace

// Tests that use the fixture's running `server`; they share no state beyond it.
class ReplyLimits : public RunningServerTest {};

TEST_F(ReplyLimits, AnIdentificationTooLargeForOneMessageFailsSayingWhy) {
    const fs::path media = server.root() / "faces";
    fs::create_directories(media);
    // Two pictures are written into one folder: a single face that gets enrolled, and a 300-face
    // crowd whose identification reply cannot fit in one line.
    writeFaces(media / "one.jpg", 1);
    writeFaces(media / "crowd.jpg", 300);
    LineClient client(server.port());
    // Request id 1 is used by the connect; the key it returns goes into every later request on
    // this connection.
    const std::string key = connectClient(client, 1);
    const std::string db = (media / "faces.db").string();

    // Enrollment of one.jpg must reach "complete" before the identifications are sent, so that
    // they run against a database that holds the face.
    client.send(requestLine(
        2, "reco.addFaces", key,
        {{"groupid", "g"}, {"objectid", 7}, {"dbfaces", db}, {"imagespath", media.string()}, {"filelist", "one.jpg"}}));
    ASSERT_EQ(progressUntilFinal(client, 2).back()["status"], "complete") << server.output();

    // 300 faces answer about 13 kB: the "complete" cannot go; why it did not
    // goes, and then the final failure clients wait for.
    client.send(requestLine(3, "reco.faceReco", key,
                            {{"groupid", "g"}, {"dbfaces", db}, {"imagepath", (media / "crowd.jpg").string()}}));
    const std::vector<json> progress = progressUntilFinal(client, 3);
    // Exactly three messages are expected: "starting", the size failure naming the 300 faces, and
    // the final pipeline failure. The "complete" itself never arrives.
    ASSERT_EQ(progress.size(), 3u) << json(progress);
    EXPECT_EQ(progress[0]["status"], "starting");
    EXPECT_EQ(progress[1], json({{"result", {{"msg", "result too large: 300 faces"}}}, {"status", "failed"}}));
    EXPECT_EQ(progress[2], json({{"result", {{"msg", "Pipeline Run FAILED"}}}, {"status", "failed"}}));
    // The refused send is also logged by the server under its own error line.
    EXPECT_TRUE(server.waitForOutput("ERROR  MESSAGE TOO LARGE sizeData=")) << server.output();

    // The connection stays, and a picture whose answer fits is answered.
    client.send(requestLine(4, "reco.faceReco", key,
                            {{"groupid", "g"}, {"dbfaces", db}, {"imagepath", (media / "one.jpg").string()}}));
    // Request 4 runs on the same connection, which shows that the refused reply neither closed the
    // connection nor left the worker unusable.
    const json answer = progressUntilFinal(client, 4).back();
    EXPECT_EQ(answer["status"], "complete");
    EXPECT_EQ(answer["result"]["faces"].size(), 1u) << answer;
}

TEST_F(ReplyLimits, AFrameTooLargeToSendIsReportedAndTheJobStillCompletes) {
    // Two frames of 120 people: each "frame" message would take about 11 kB.
    json scene = {{"width", 640}, {"height", 480},           {"fps", 25},
                  {"frames", 2},  {"background", "#404040"}, {"objects", json::array()}};
    // The 120 people fill a grid of 20 columns and 6 rows, with boxes of 20x60 spaced 32 by 80
    // pixels: person 21 is at (36, 90). Every person is present in frames 0 and 1.
    for (int i = 0; i < 120; ++i) {
        scene["objects"].push_back({{"class", "person"},
                                    {"trackId", i + 1},
                                    {"frames", {0, 1}},
                                    {"from", {(i % 20) * 32 + 4, (i / 20) * 80 + 10, 20, 60}},
                                    {"score", 0.9}});
    }
    const fs::path video = server.root() / "crowd.mp4";
    vexa::sample::writeVideoSample(vexa::sample::parseScene(scene.dump(), "crowd"), video.string());
    LineClient client(server.port());
    const std::string key = connectClient(client, 1);
    client.send(requestLine(2, "detect.analyze", key,
                            {{"detectiontypes", {"person"}},
                             {"videopath", video.string()},
                             {"videotype", "file"},
                             {"outputthumbspath", ""}}));
    // Only the failed messages are gathered; exactly one is expected per frame, each naming the
    // object count and the frame's timestamp.
    const std::vector<json> progress = progressUntilFinal(client, 2);
    std::vector<json> failures;
    for (const json& p : progress) {
        if (p["status"] == "failed") failures.push_back(p["result"]["msg"]);
    }
    EXPECT_EQ(failures, (std::vector<json>{"frame too large to send: 120 objects at timestamp 0",
                                           "frame too large to send: 120 objects at timestamp 40000"}))
        << server.output();
    // The final message is still "complete", so a frame that is too large to send does not stop
    // the job.
    EXPECT_EQ(progress.back()["status"], "complete");
}

TEST_F(ReplyLimits, QueryRequestsListsRegistrationOrderAndTheNewestIdsThatFit) {
    LineClient client(server.port());
    const std::string key = connectClient(client, 1);
    // Request id 2 is a ping that is answered in full, so ids 1 and 2 are registered before the
    // query.
    expectPingServed(client, key, 2);
    client.send(requestLine(1, "ping", key));  // a refused repeat: no reply, and no new place
    // Registration order is expected back as 1, 2, 3: the refused repeat of id 1 adds no second
    // entry.
    client.send(clientLine(3, "queryrequests", key));
    EXPECT_EQ(readReply(client)["progress"]["result"]["requests"],
              json::parse(R"([{"requestid":1},{"requestid":2},{"requestid":3}])"));

    // Thousands of ids: queries under a key nobody holds are answered to nobody.
    constexpr int kLast = 6000;
    std::string lines;
    // Ids 4 to 5999 make 5996 lines under a key nobody holds. They get no reply, yet they are
    // counted in the query below, since the list plus "requestsomitted" adds up to all 6000 ids.
    for (int id = 4; id < kLast; ++id) lines += clientLine(id, "querycapabilities", "nobody-holds-this-key");
    // All 5996 lines go out in one send, ahead of the query.
    client.send(lines);
    client.send(clientLine(kLast, "queryrequests", key));
    // The first line to arrive must be the query's reply, because none of the keyless queries is
    // answered.
    const auto line = client.readLine();
    ASSERT_TRUE(line) << server.output();
    EXPECT_LE(line->size(), kMaxLineBytes);
    const json reply = json::parse(*line);
    ASSERT_EQ(reply["requestid"], kLast) << reply;
    const json& result = reply["progress"]["result"];
    EXPECT_EQ(reply["progress"]["status"], "complete");
    const json& requests = result["requests"];
    ASSERT_GT(requests.size(), 100u) << reply;
    // The newest ids, in order, up to the query itself; the count of the rest.
    for (std::size_t i = 0; i < requests.size(); ++i) {
        // The list must end at the query's own id with no gaps: with 900 entries, the first one is
        // 6000 - 899 = 5101.
        ASSERT_EQ(requests[i]["requestid"], kLast - static_cast<int>(requests.size() - 1 - i)) << i;
    }
    // The ids run from 1 to 6000, so whatever is not listed is omitted: 900 listed leaves 5100
    // omitted.
    EXPECT_EQ(result["requestsomitted"], kLast - requests.size());
    // The reply must be filled to within 100 bytes of the limit, not cut short early.
    EXPECT_GT(line->size(), kMaxLineBytes - 100) << "as many ids as fit";
}

// The test builds its own server instead of using the fixture, because the pending-output bound
// has to be appended to the configuration before the server starts.
TEST(UnreadClient, IsClosedOnceItsPendingOutputPassesTheBoundAndMayReconnect) {
    ServerProcess server;
    std::ofstream(server.root() / "vexaServerConfig.cfg", std::ios::app) << "\nMaxPendingOutputBytes:1048576\n";
    server.start();
    ASSERT_TRUE(server.waitUntilListening()) << server.output();
    // This confirms the server read the 1 MiB bound before the flood begins.
    EXPECT_TRUE(server.waitForOutput("main: MaxPendingOutputBytes=1048576\n")) << server.output();
    // The value is marked maybe_unused because the comparison that reads it is compiled out under
    // a sanitizer.
    [[maybe_unused]] const std::size_t residentBefore = server.residentBytes();

    LineClient flooder(server.port());
    const std::string key = connectClient(flooder, 1);
    // Pings whose replies it never reads: far more than the socket buffers hold.
    constexpr int kChunk = 10000;
    constexpr int kPings = 600000;
    bool closedWhileSending = false;
    // The flood is 60 chunks of 10000 pings, with ids 2 to 600001. It stops at the first send that
    // throws, which is taken as the server having closed the connection.
    for (int first = 2; first < kPings && !closedWhileSending; first += kChunk) {
        std::string lines;
        for (int id = first; id < first + kChunk; ++id) lines += requestLine(id, "ping", key);
        try {
            flooder.send(lines);
        } catch (const std::runtime_error&) {
            closedWhileSending = true;
        }
    }
    // The closing line is the connection's own, charged to its peer: written,
    // or counted at its own call site.
    const std::string closing = "main.write_client: ERROR  client does not read, closing the connection";
    const auto closingLogged = [&closing](const std::string& log) {
        return log.find(closing) != std::string::npos ||
               vexa::test::heldAtStatement(log, "peer 127.0.0.1", "server/transport.cpp", closing) > 0;
    };
    // The log is polled every 50 ms until the closing line shows up or the hang guard's time runs
    // out.
    const auto giveUp = std::chrono::steady_clock::now() + vexa::test::kHangGuard;
    while (!closingLogged(server.output()) && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(closingLogged(server.output())) << server.output();
    // The close is seen either as a failed send during the flood or afterwards, when the client
    // waits for it.
    EXPECT_TRUE(closedWhileSending || flooder.waitForClose());
#ifndef VEXA_SANITIZED_ALLOCATOR
    const std::size_t residentAfter = server.residentBytes();
    // Growth must stay under 64 MiB despite 600000 unread pings, because the server drops the
    // client once its pending output passes 1 MiB.
    EXPECT_LT(residentAfter, residentBefore + 64 * 1024 * 1024)
        << "before " << residentBefore << " after " << residentAfter;
#endif

    // The key survives for a reconnect, and the server serves it.
    LineClient returning(server.port());
    // A fresh connection presents the old key; the high request id keeps it clear of every id the
    // flood used.
    returning.send(clientLine(2000000000, "reconnect", key));
    const json reply = readReply(returning);
    EXPECT_EQ(reply["progress"], json({{"result", {{"clientkey", key}}}, {"status", "complete"}})) << reply;
    // The ping is expected to be served under the returned key.
    expectPingServed(returning, key, 2000000001);
}
