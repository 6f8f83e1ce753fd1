// Hostile pictures over TCP: too large ones fail at once and leave the server serving; damaged ones are not enrolled.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/LineClient.h"
#include "tests/e2e/ServerProcess.h"
#include "tests/e2e/protocolHelpers.h"
#include "tests/support/HostilePictures.h"
#include "tools/sample/Sample.hpp"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Fixture that starts a server, writes a 240x180 picture holding one face into its media folder,
// and connects one client whose key every later request carries. Derived fixtures set extraConfig
// in their constructors, which run before SetUp, so the configuration is rewritten before the
// server starts. Requests go out through run, which gives each one the next request ID and returns
// the progress payloads collected for that ID.
class HostileMedia : public ::testing::Test {
protected:
    void SetUp() override {
        // With no extra lines the server starts on the configuration already in its root.
        if (!extraConfig.empty()) {
            // The shipped configuration, then the test's lines, which win.
            std::ifstream shipped(server.root() / "vexaServerConfig.cfg");
            server.writeConfig(std::string(std::istreambuf_iterator<char>(shipped), {}) + extraConfig);
        }
        server.start();
        ASSERT_TRUE(server.waitUntilListening()) << server.output();
        // The media folder sits under the server's root, so each test gets its own pictures and
        // database.
        media = server.root() / "media";
        fs::create_directories(media);
        // One face, filling most of the picture.
        const json scene = {{"width", 240},
                            {"height", 180},
                            {"fps", 1},
                            {"frames", 1},
                            {"background", "#303060"},
                            {"objects",
                             {{{"class", "face"},
                               {"trackId", 1},
                               {"frames", {0, 0}},
                               {"from", {20, 20, 140, 140}},
                               {"score", 0.9},
                               {"identity", 1}}}}};
        // Frame 0 of the one-frame scene becomes face.jpg; the tests enrol it and compare other
        // pictures against it.
        vexa::sample::writeStillSample(vexa::sample::parseScene(scene.dump(), "face"), 0, path("face.jpg"));
        client.emplace(server.port());
        // The connect request takes ID 1, which is why nextRequestID starts at 2.
        key = connectClient(*client, 1);
    }

    std::string path(const std::string& name) const { return (media / name).string(); }

    // The request's progress payloads up to its last.
    std::vector<json> run(const std::string& requestType, const json& params) {
        // Taking a new ID for every request keeps collectJob from mixing payloads with an earlier
        // job's.
        const int requestID = nextRequestID++;
        client->send(requestLine(requestID, requestType, key, params));
        return collectJob(*client, requestID).progress;
    }

    std::vector<json> identify(const std::string& file) {
        // Identification reads the same faces.db and group "g" that enrol writes, so it sees what
        // was enrolled before.
        return run("reco.faceReco", {{"groupid", "g"}, {"dbfaces", path("faces.db")}, {"imagepath", path(file)}});
    }

    std::vector<json> enrol(const std::string& file, int objectID) {
        // filelist names the file relative to imagespath, the media folder, while identify passes
        // a full path.
        return run("reco.addFaces", {{"groupid", "g"},
                                     {"objectid", objectID},
                                     {"dbfaces", path("faces.db")},
                                     {"imagespath", media.string()},
                                     {"filelist", file}});
    }

    std::string extraConfig;
    ServerProcess server;
    fs::path media;
    std::optional<LineClient> client;
    std::string key;
    int nextRequestID = 2;
};

// The same with a side limit that the test pictures pass and the face picture does not.
class HostileMediaSmallLimit : public HostileMedia {
protected:
    // The face picture's 240-pixel side is over 200, while the 160x120 picture made in the test
    // stays within it.
    HostileMediaSmallLimit() { extraConfig = "MaxPictureSide:200\n"; }
};

// A megapixel setting below one, which counts as one megapixel.
class HostileMediaNoMegapixels : public HostileMedia {
protected:
    HostileMediaNoMegapixels() { extraConfig = "MaxPictureMegapixels:0\n"; }
};

std::vector<std::string> statuses(const std::vector<json>& progress) {
    std::vector<std::string> out;
    for (const json& p : progress) out.push_back(p["status"]);
    return out;
}

// What stopped the run, then the final failure.
const std::vector<std::string> kFailedWithReason = {"starting", "failed", "failed"};
const std::vector<std::string> kComplete = {"starting", "complete"};

}  // namespace

TEST_F(HostileMedia, APictureBeyondTheSizeLimitFailsAtOnceForEveryJobAndTheServerServesOn) {
    // 16000x16000 is 256,000,000 pixels, beyond the 100,000,000-pixel limit named in the refusal
    // below.
    vexa::test::writeBytes(path("bomb.png"), vexa::test::pngBomb(16000, 16000, 8, 0));
    // Enrolling the good face first gives the database an entry, ID 7, that must survive the
    // refusals.
    ASSERT_EQ(statuses(enrol("face.jpg", 7)), kComplete);
    // Refused from its header: a decoder's refusal would say "is 16000x16000", with as little memory.
    const std::string refusal = "picture too large: '" + path("bomb.png") +
                                "' declares 16000x16000 in its header, beyond the limit of 100000000 pixels";

    // Each entry names the reader whose tag should come before the refusal in the server's output,
    // so the test shows every job type checking the header.
    const struct {
        const char* reader;
        std::string requestType;
        json params;
    } requests[] = {
        {"ImageListSource",
         "reco.addFaces",
         {{"groupid", "g"},
          {"objectid", 8},
          {"dbfaces", path("faces.db")},
          {"imagespath", media.string()},
          {"filelist", "bomb.png"}}},
        {"ImageRead",
         "reco.faceReco",
         {{"groupid", "g"}, {"dbfaces", path("faces.db")}, {"imagepath", path("bomb.png")}}},
        {"VideoSource",
         "detect.analyze",
         {{"detectiontypes", {"face"}},
          {"videopath", path("bomb.png")},
          {"videotype", "image"},
          {"outputthumbspath", ""}}},
    };
    // Decoded, the picture would take 256 MB as it comes from the decoder, three times that as BGR.
    const std::size_t peakBefore = server.peakResidentBytes();
    // A zero reading would make the memory comparison after the loop say nothing.
    ASSERT_GT(peakBefore, 0u);
    for (const auto& r : requests) {
        SCOPED_TRACE(r.requestType);
        const std::vector<json> progress = run(r.requestType, r.params);
        ASSERT_EQ(statuses(progress), kFailedWithReason);
        // progress[1] is the first "failed" payload, the one that says what stopped the run.
        EXPECT_NE(progress[1]["result"]["msg"].get<std::string>().find(refusal), std::string::npos) << progress[1];
        EXPECT_TRUE(server.waitForOutput(std::string("(") + r.reader + "): " + refusal)) << server.output();
    }
    // A 128 MiB margin is half of the 256 MB one decode would need, so a single decode of the
    // picture would break it.
    EXPECT_LT(server.peakResidentBytes(), peakBefore + 128 * 1024 * 1024)
        << "before " << peakBefore << ": the picture was decoded";
    // A ping answered after the three refusals shows the server still serving this connection.
    expectPingServed(*client, key, nextRequestID++);
    // The database and its identification are as they were.
    const std::vector<json> identified = identify("face.jpg");
    // ID 7 still coming back shows the refused enrolment under objectid 8 left the database as it
    // was.
    EXPECT_EQ(identified.back()["result"]["faces"][0]["id"], 7) << identified.back();
}

TEST_F(HostileMedia, ACutOffPictureIsNotEnrolledAndIsIdentifiedWithAWarning) {
    std::vector<std::uint8_t> bytes = vexa::test::readBytes(path("face.jpg"));
    // Keeping only the first half of the JPEG's bytes gives a file that starts right but ends
    // early.
    bytes.resize(bytes.size() / 2);
    vexa::test::writeBytes(path("half.jpg"), bytes);
    ASSERT_EQ(statuses(enrol("face.jpg", 7)), kComplete);

    // With the damaged file the enrolment under objectid 9 fails, so ID 9 never reaches the
    // database.
    EXPECT_EQ(statuses(enrol("half.jpg", 9)), kFailedWithReason);
    EXPECT_TRUE(server.waitForOutput("'" + path("half.jpg") + "' is damaged: Invalid data found when processing input"))
        << server.output();

    // Read as far as it goes, it is most like the whole picture: nothing was enrolled from it.
    const std::vector<json> identified = identify("half.jpg");
    // Identification does not refuse the damaged picture: it reads what it can and warns.
    ASSERT_EQ(statuses(identified), kComplete);
    // Only ID 7 is enrolled, so finding it shows the half picture matched the whole one and
    // nothing came from ID 9.
    EXPECT_EQ(identified.back()["result"]["faces"][0]["id"], 7) << identified.back();
    EXPECT_TRUE(server.waitForOutput("is damaged: Invalid data found when processing input; using what could be read"))
        << server.output();
}

TEST_F(HostileMediaSmallLimit, TheConfiguredLimitIsTheOneApplied) {
    // The picture's 180-pixel side is within 200, but its 240-pixel side is not.
    EXPECT_EQ(statuses(enrol("face.jpg", 7)), kFailedWithReason);
    EXPECT_TRUE(server.waitForOutput(
        "picture too large: '" + path("face.jpg") +
        "' declares 240x180 in its header, beyond the limit of 100000000 pixels and 200 pixels a side"))
        << server.output();
    // A picture within it is read.
    const auto small = vexa::sample::parseScene(
        R"({"width": 160, "height": 120, "fps": 1, "frames": 1, "background": "#404040", "objects": []})", "small");
    vexa::sample::writeStillSample(small, 0, path("small.jpg"));
    const std::vector<std::string> detected = statuses(run("detect.analyze", {{"detectiontypes", {"face"}},
                                                                              {"videopath", path("small.jpg")},
                                                                              {"videotype", "image"},
                                                                              {"outputthumbspath", ""}}));
    // Only the last status is checked: it shows the 160x120 picture, within 200 a side, was read
    // to the end.
    EXPECT_EQ(detected.back(), "complete");
}

TEST_F(HostileMediaNoMegapixels, AMegapixelSettingBelowOneAdmitsPicturesUpToOneMegapixel) {
    // 240x180 is 43,200 pixels, well within one megapixel.
    EXPECT_EQ(statuses(enrol("face.jpg", 7)), kComplete);
    const auto large = vexa::sample::parseScene(
        R"({"width": 1200, "height": 900, "fps": 1, "frames": 1, "background": "#404040", "objects": []})", "large");
    vexa::sample::writeStillSample(large, 0, path("large.jpg"));
    // 1200x900 is 1,080,000 pixels, just over the 1,000,000 that a setting of 0 comes to.
    EXPECT_EQ(statuses(enrol("large.jpg", 8)), kFailedWithReason);
    EXPECT_TRUE(server.waitForOutput(
        "picture too large: '" + path("large.jpg") +
        "' declares 1200x900 in its header, beyond the limit of 1000000 pixels and 32768 pixels a side"))
        << server.output();
}
