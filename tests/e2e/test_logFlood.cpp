// No client can flood the log: refusals, undeliverable replies and per-frame
// misses keep a few lines of their own and are summed up after that.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/LineClient.h"
#include "tests/e2e/RunningServerTest.h"
#include "tests/e2e/ServerProcess.h"
#include "tests/e2e/protocolHelpers.h"
#include "tools/sample/Sample.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const std::string kParseFailure =
    "{\"msgtype\":\"progress\",\"progress\":{\"result\":{\"msg\":\"message parsing failed\"},\"status\":\"failed\"},"
    "\"requestid\":-1}\n";

// Lines of `log` holding `piece`, and the counts their sums ("... and N more
// like this") report for lines that start with `kind`.
struct LineCount {
    std::size_t ownLines = 0;
    std::uint64_t summed = 0;
    std::size_t sums = 0;
};

LineCount countLines(const std::string& log, const std::string& piece, const std::string& kind) {
    LineCount count;
    const std::regex sum(R"(\.\.\. and (\d+) more like this in the last \d+ s)");
    std::size_t start = 0;
    while (start < log.size()) {
        std::size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(start, end - start);
        std::smatch found;
        if (line.find(kind) != std::string::npos && std::regex_search(line, found, sum)) {
            count.summed += std::stoull(found[1]);
            ++count.sums;
        } else if (line.find(piece) != std::string::npos) {
            ++count.ownLines;
        }
        start = end + 1;
    }
    return count;
}

std::size_t lineCount(const std::string& log) {
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
}

using LogFlood = RunningServerTest;

}  // namespace

TEST_F(LogFlood, AStormOfRefusedLinesOnOneConnectionIsCountedNotWritten) {
    constexpr int kRefused = 20000;
    const std::size_t before = lineCount(server.output());
    {
        LineClient attacker(server.port());
        std::string storm;
        for (int id = 1; id <= kRefused; ++id)
            storm += "{\"msgtype\":\"bogus\",\"requestid\":" + std::to_string(id) + "}\n";
        attacker.send(storm);
        // Every refusal is still answered.
        for (int i = 0; i < kRefused; ++i) ASSERT_EQ(attacker.readLine(20s), kParseFailure) << i;
    }
    // The end of the connection sums up what it held back.
    ASSERT_TRUE(server.waitForOutput("jsonSchemaValidator.Validate FAILED  uvClient=", 30s)) << server.output();
    const std::string log = server.output();

    const LineCount refusals = countLines(log, "MessageHandler.CheckData: jsonSchemaValidator.Validate FAILED for",
                                          "MessageHandler.CheckData: jsonSchemaValidator.Validate FAILED  uvClient=");
    EXPECT_GE(refusals.ownLines, 5u);
    EXPECT_LE(refusals.ownLines, 10u);
    EXPECT_EQ(refusals.ownLines + refusals.summed, static_cast<std::uint64_t>(kRefused)) << "no refusal goes uncounted";
    // The validator's reasons come with the refusals that keep their line.
    EXPECT_EQ(countLines(log, "JSONSchemaValidator::Validate: rapidjson::Reader.Parse FAILED", "-").ownLines,
              refusals.ownLines);
    const LineCount traced = countLines(log, "UVClientHandler.CheckData: B uvClientHandle=", "CheckData: B  uvClient=");
    EXPECT_EQ(traced.ownLines + traced.summed, static_cast<std::uint64_t>(kRefused));
    // Before, each refusal wrote four lines.
    EXPECT_LT(lineCount(log) - before, static_cast<std::size_t>(kRefused / 20)) << log.substr(log.size() - 4000);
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
            const json message = readReply(client, 20s);
            ASSERT_FALSE(message.is_null()) << server.output();
            if (message.value("msgtype", "") == "frame") ++frames;
        }
    }
    // The stream goes on; what it can no longer deliver is summed up by request.
    const std::string undeliverable =
        "MessageHandler.WriteClientMessage: ClientHandlerFind FAILED  clientKey=" + key.substr(0, 8) +
        "  requestID=5  ... and ";
    ASSERT_TRUE(server.waitForOutput(undeliverable, 60s)) << server.output().substr(0, 20000);
    const std::string missing =
        "PplnWrapDetectAnalyze.findByIDlp: ERROR not found  clientKey=" + key.substr(0, 8) + "  requestID=5  ... and ";
    ASSERT_TRUE(server.waitForOutput(missing, 60s)) << server.output().substr(0, 20000);

    const std::string log = server.output();
    const LineCount gone = countLines(log, "MessageHandler.WriteClientMessage: ClientHandlerFind FAILED  jsonMessage=",
                                      "MessageHandler.WriteClientMessage: ClientHandlerFind FAILED  clientKey=");
    EXPECT_GE(gone.ownLines, 5u);
    EXPECT_LE(gone.ownLines, 10u);
    EXPECT_GT(gone.summed, gone.ownLines);
    const LineCount misses = countLines(log, "PplnWrapDetectAnalyze.findByIDlp: ERROR not found trackIDin=",
                                        "PplnWrapDetectAnalyze.findByIDlp: ERROR not found  clientKey=");
    EXPECT_GE(misses.ownLines, 5u);
    EXPECT_LE(misses.ownLines, 10u);
    EXPECT_GT(misses.summed, misses.ownLines);
}

TEST_F(LogFlood, AFloodOfPingsTracesAFewAndSumsUpTheRest) {
    constexpr int kBursts = 10;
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
    const std::string released = "~RequestInfo  clientKey=" + key.substr(0, 8) + "  ... and ";
    ASSERT_TRUE(server.waitForOutput(released)) << server.output().substr(0, 20000);

    const std::string log = server.output();
    const LineCount releases = countLines(log, "~RequestInfo", "~RequestInfo  clientKey=");
    EXPECT_GE(releases.ownLines, 50u);
    EXPECT_LE(releases.ownLines, 70u);
    EXPECT_GT(releases.summed, releases.ownLines);
    // Before, every ping wrote several lines of its own.
    EXPECT_LT(lineCount(log) - before, static_cast<std::size_t>(kBursts * kPerBurst / 4)) << log.substr(0, 8000);
}
