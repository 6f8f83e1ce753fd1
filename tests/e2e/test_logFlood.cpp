// No client can flood the log: refusals, undeliverable replies and per-frame
// misses keep a few lines of their own at each call site, and are summed up
// after that, with no line left uncounted.
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/LineClient.h"
#include "tests/e2e/RunningServerTest.h"
#include "tests/e2e/ServerProcess.h"
#include "tests/e2e/protocolHelpers.h"
#include "tests/support/HangGuard.h"
#include "tests/support/LogTally.h"
#include "tools/sample/Sample.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const std::string kParseFailure =
    "{\"msgtype\":\"progress\",\"progress\":{\"result\":{\"msg\":\"message parsing failed\"},\"status\":\"failed\"},"
    "\"requestid\":-1}\n";

std::size_t lineCount(const std::string& log) {
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
}

std::string tail(const std::string& log) { return log.substr(log.size() - std::min<std::size_t>(log.size(), 8000)); }

// The whole log, once the server has drained it with its sums on SIGINT.
std::string drainedLog(ServerProcess& server) {
    server.signal(SIGINT);
    EXPECT_TRUE(server.waitForExit().has_value());
    return server.output();
}

using LogFlood = RunningServerTest;

}  // namespace

TEST_F(LogFlood, AStormOfRefusedLinesOnOneConnectionIsCountedNotWritten) {
    // Enough for the client's first burst to be a small part.
    constexpr int kRefused = 100000;
    const std::size_t before = lineCount(server.output());
    {
        LineClient attacker(server.port());
        std::string storm;
        for (int id = 1; id <= kRefused; ++id)
            storm += "{\"msgtype\":\"bogus\",\"requestid\":" + std::to_string(id) + "}\n";
        attacker.send(storm);
        // Every refusal is still answered.
        for (int i = 0; i < kRefused; ++i) ASSERT_EQ(attacker.readLine(), kParseFailure) << i;
    }
    constexpr std::uint64_t kSent = kRefused;
    const std::string log = drainedLog(server);
    const auto refusals =
        vexa::test::tallyLines(log, "MessageHandler.CheckData: jsonSchemaValidator.Validate FAILED for msgAsString=");
    const auto traced = vexa::test::tallyLines(log, "UVClientHandler.CheckData: B uvClientHandle=");
    EXPECT_GE(refusals.written, 10u) << "the client's budget writes its first lines in full";
    EXPECT_LT(refusals.written, kSent / 100);
    EXPECT_LT(traced.written, kSent / 100);
    // A keyless connection is its address's client; what it was refused is
    // counted there, at least the refusal and its trace for each line.
    EXPECT_GE(vexa::test::heldFor(log, "peer 127.0.0.1") + refusals.written + traced.written, 2 * kSent)
        << "no refusal goes uncounted";
    // Before, each refusal wrote four lines.
    EXPECT_LT(lineCount(log) - before, kSent / 20) << log.substr(log.size() - 4000);
}

namespace {

// 7 frames at 25 fps: a car holding a plate whose text is never read well
// enough for a track, so every frame looks for a plate track that is not there.
const char* const kUnreadPlateScene = R"({
  "width": 160, "height": 120, "fps": 25, "frames": 7, "background": "#404040",
  "objects": [
    {"class": "vehicle", "trackId": 1, "frames": [0, 6], "from": [10, 40, 60, 30], "to": [70, 40, 60, 30],
     "fill": "#b83232", "score": 0.9, "label": "car", "makeModel": "car:Zentra:Vale", "makeModelScore": 0.8,
     "color": "red", "colorScore": 0.9},
    {"class": "plate", "trackId": 2, "frames": [0, 6], "from": [30, 58, 20, 6], "to": [90, 58, 20, 6],
     "score": 0.9, "string": "7ZKD204", "stringScore": 0.05, "region": "us-ca", "regionScore": 0.8}
  ]
})";

}  // namespace

TEST_F(LogFlood, AStreamWhoseClientHasGoneSumsUpWhatItCannotDeliver) {
    const fs::path media = server.root() / "media";
    fs::create_directories(media / "thumbs");
    const std::string video = (media / "plate.mp4").string();
    vexa::sample::writeVideoSample(vexa::sample::parseScene(kUnreadPlateScene, "unread plate"), video);

    std::string key;
    {
        LineClient client(server.port());
        key = connectClient(client, 1);
        client.send(requestLine(5, "detect.analyze", key,
                                {{"detectiontypes", {"licenseplate", "car"}},
                                 {"videopath", video},
                                 {"videotype", "stream"},
                                 {"outputthumbspath", (media / "thumbs").string()}}));
        // Frames flow once the stream has looped a few times.
        int frames = 0;
        for (int i = 0; i < 2000 && frames < 30; ++i) {
            const json message = readReply(client);
            ASSERT_FALSE(message.is_null()) << server.output();
            if (message.value("msgtype", "") == "frame") ++frames;
        }
    }
    // The stream goes on as its client's running job: what it can no longer
    // deliver is charged to that client, so it is written, or held and summed
    // under that client once the job's allowance is spent (how soon depends on
    // the machine's speed). It is never charged to the server's own site, whose
    // 16 KiB burst these 1 KiB lines would pass long before the count below.
    const std::string client = "key " + key.substr(0, 8) + " of peer 127.0.0.1";
    const std::string gonePiece = "MessageHandler.WriteClientMessage: ClientHandlerFind FAILED  jsonMessage=";
    const auto goneLines = [&](const std::string& log) {
        return vexa::test::tallyLines(log, gonePiece).all() +
               vexa::test::heldAtStatement(log, client, "server/messaging/MessageHandlerReplies.cpp", gonePiece);
    };
    constexpr std::uint64_t kGoneLines = 64;
    const auto giveUp = std::chrono::steady_clock::now() + vexa::test::kHangGuard;
    while (goneLines(server.output()) < kGoneLines && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(100ms);
    const std::string log = server.output();
    const auto gone = vexa::test::tallyLines(log, gonePiece);
    const auto misses = vexa::test::tallyLines(log, "PplnWrapDetectAnalyze.findByIDlp: ERROR not found trackIDin=");
    EXPECT_GE(goneLines(log), kGoneLines) << log.substr(0, 20000);
    EXPECT_EQ(gone.summed, 0u) << "undeliverable lines were charged to the server's own site";
    EXPECT_GE(misses.written, 10u);
}

TEST_F(LogFlood, AFloodOfPingsTracesAFewAndSumsUpTheRest) {
    // Enough for each site's burst of 16 KiB to be a small part.
    constexpr int kBursts = 25;
    constexpr int kPerBurst = 200;
    const std::size_t before = lineCount(server.output());
    LineClient client(server.port());
    const std::string key = connectClient(client, 1);
    for (int burst = 0; burst < kBursts; ++burst) {
        std::string lines;
        for (int i = 0; i < kPerBurst; ++i) lines += requestLine(2 + burst * kPerBurst + i, "ping", key);
        client.send(lines);
        for (int i = 0; i < 2 * kPerBurst; ++i) ASSERT_TRUE(readReply(client).is_object()) << burst << " " << i;
    }
    // A request ends for each ping; those past the client's budget are counted under it.
    constexpr std::uint64_t kRequests = kBursts * kPerBurst;
    const std::string log = drainedLog(server);
    const auto releases = vexa::test::tallyLines(log, "] ~RequestInfo");
    EXPECT_GE(releases.written, 10u);
    EXPECT_LT(releases.written, kRequests / 10);
    EXPECT_GE(vexa::test::heldFor(log, "key " + key.substr(0, 8) + " of peer 127.0.0.1") + releases.written, kRequests)
        << log.substr(0, 20000);
    // Before, every ping wrote several lines of its own.
    EXPECT_LT(lineCount(log) - before, kRequests / 2) << log.substr(0, 8000);
}

namespace {

// `count` lines the schema refuses, with request ids from `firstID`, each
// naming `who` so its log line can be told from another client's.
std::string refusedLines(int firstID, int count, const std::string& who) {
    std::string lines;
    for (int id = firstID; id < firstID + count; ++id) {
        lines += "{\"msgtype\":\"bogus\",\"requestid\":" + std::to_string(id) + ",\"who\":\"" + who + "\"}\n";
    }
    return lines;
}

void readRefusals(LineClient& client, int count) {
    for (int i = 0; i < count; ++i) ASSERT_EQ(client.readLine(), kParseFailure) << i;
}

}  // namespace

// Each line is charged to its client: a flood spends the flooder's budget,
// never a bystander's, even at the very same call site.
TEST_F(LogFlood, ABystandersLinesAreAllWrittenWhileAnotherClientFloodsTheSameSite) {
    constexpr int kFlood = 20000;
    constexpr int kBystander = 20;
    LineClient flooder(server.port());
    connectClient(flooder, 1);
    LineClient bystander(server.port());
    connectClient(bystander, 1);

    flooder.send(refusedLines(2, kFlood / 2, "flooder"));
    readRefusals(flooder, kFlood / 2);
    // Half way through the flood, and after it.
    bystander.send(refusedLines(2, kBystander / 2, "bystander"));
    readRefusals(bystander, kBystander / 2);
    flooder.send(refusedLines(2 + kFlood / 2, kFlood / 2, "flooder"));
    readRefusals(flooder, kFlood / 2);
    bystander.send(refusedLines(2 + kBystander / 2, kBystander / 2, "bystander"));
    readRefusals(bystander, kBystander / 2);

    const std::string log = drainedLog(server);
    const std::string site = "MessageHandler.CheckData: jsonSchemaValidator.Validate FAILED for msgAsString=";
    std::size_t bystanderLines = 0;
    std::size_t flooderLines = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(site) == std::string::npos) continue;
        bystanderLines += line.find("\"who\":\"bystander\"") != std::string::npos;
        flooderLines += line.find("\"who\":\"flooder\"") != std::string::npos;
    }
    EXPECT_EQ(bystanderLines, static_cast<std::size_t>(kBystander)) << tail(log);
    EXPECT_LT(flooderLines, static_cast<std::size_t>(kFlood / 10)) << "the flood itself is held back";
}

// Keyless connections are one client per address: opening new ones buys no
// fresh budget, and what they lose is summed under the address.
TEST_F(LogFlood, KeylessConnectionsFromOneAddressShareOneBudget) {
    constexpr int kConnections = 50;
    constexpr int kPerConnection = 400;
    for (int c = 0; c < kConnections; ++c) {
        LineClient keyless(server.port());
        keyless.send(refusedLines(1, kPerConnection, "keyless"));
        readRefusals(keyless, kPerConnection);
    }
    const std::string log = drainedLog(server);
    std::size_t written = 0;
    bool summedUnderPeer = false;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        written += line.find("FAILED for msgAsString=") != std::string::npos;
        summedUnderPeer |= line.find("peer 127.0.0.1") != std::string::npos && line.find(" more") != std::string::npos;
    }
    EXPECT_TRUE(summedUnderPeer) << tail(log);
    EXPECT_LT(written, static_cast<std::size_t>(kConnections * kPerConnection / 10));
}
