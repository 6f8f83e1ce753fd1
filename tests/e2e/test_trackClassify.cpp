// Track-and-classify requests over TCP on generated media.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/LineClient.h"
#include "tests/e2e/ServerProcess.h"
#include "tests/e2e/protocolHelpers.h"
#include "tests/e2e/secondsVideo.h"
#include "tests/support/JpegFiles.h"
#include "tools/sample/Sample.hpp"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A red car (track 1) carrying plate 2, a plate 3 in no vehicle, and a green
// person (track 4) that covers the car's centre on frames 8 to 12 only, at
// 25 fps on 160 x 120. The car's make/model reading improves on every tenth
// frame, so its best view moves at frames 0, 10 and 20.
json scene(int frames) {
    // The last frame index bounds every track, so scene(25) gives last = 24 and the car's
    // make/model score runs from 0.3 to 0.3 + 0.0125 * 24 = 0.6. The person's span is clamped with
    // std::min so that short scenes still place it inside the video: scene(7) has last = 6 and
    // puts the person on frame 6 alone.
    const int last = frames - 1;
    // Each "from" is x, y, width, height. The document reports the same box as corners, so plate 3
    // at {120, 100, 20, 6} comes back as [120, 100, 140, 106]. The car box spans x 10..70 and y
    // 40..70, and the person box (30..50, 45..65) covers the car's centre at (40, 55).
    return {{"width", 160},
            {"height", 120},
            {"fps", 25},
            {"frames", frames},
            {"background", "#404040"},
            {"objects",
             {{{"class", "vehicle"},
               {"trackId", 1},
               {"frames", {0, last}},
               {"from", {10, 40, 60, 30}},
               {"fill", "#c02020"},
               {"score", 0.9},
               {"label", "car"},
               {"makeModel", "car:Zentra:Vale:2019"},
               {"makeModelScore", {0.3, 0.3 + 0.0125 * last}},
               {"color", "red"},
               {"colorScore", 0.8}},
              {{"class", "plate"},
               {"trackId", 2},
               {"frames", {0, last}},
               {"from", {25, 58, 20, 6}},
               {"fill", "#f0f0f0"},
               {"score", 0.9},
               {"string", "7ZKD204"},
               {"stringScore", {0.5, 0.5 + 0.01 * last}},
               {"region", "us-ca"},
               {"regionScore", 0.8}},
              {{"class", "plate"},
               {"trackId", 3},
               {"frames", {0, last}},
               {"from", {120, 100, 20, 6}},
               {"fill", "#f0f0f0"},
               {"score", 0.9},
               {"string", "XYZ12"},
               {"stringScore", 0.6},
               {"region", "us-ny"},
               {"regionScore", 0.7}},
              {{"class", "person"},
               {"trackId", 4},
               {"frames", {std::min(8, last), std::min(12, last)}},
               {"from", {30, 45, 20, 20}},
               {"fill", "#20c020"},
               {"score", 0.8}}}}};
}

// Two cars side by side on 31 frames. Car 1's make/model reading improves on
// every tenth frame, and on each of those frames an undetected patch of its
// own colour covers its centre, so its crop shows which frame it is from.
// Its plate 2 is read weakly at first and better on every pass. Car 3's
// plate 4 appears at frame 3 and is read stable at 0.95 on its first pass.
json twoCarsScene() {
    // Each patch is a one-frame "face" track with its own id and a box inside car 1, covering its
    // centre (40, 55). The requests in this file ask only for cars, plates and persons, so the
    // patch changes the car's crop without being reported itself.
    const auto patch = [](int trackId, int frame, const char* fill) {
        return json{{"class", "face"},          {"trackId", trackId}, {"frames", {frame, frame}},
                    {"from", {30, 45, 20, 12}}, {"fill", fill},       {"score", 0.9}};
    };
    // Car 1's score climbs from 0.3 to 0.675 over frames 0..30. Plate 2 goes from 0.2 to 0.5. Car
    // 3 and plate 4 keep constant scores. The three patches sit on frames 10, 20 and 30, which are
    // 400000, 800000 and 1200000 us at 40000 us per frame.
    return {{"width", 160},
            {"height", 120},
            {"fps", 25},
            {"frames", 31},
            {"background", "#404040"},
            {"objects",
             {{{"class", "vehicle"},
               {"trackId", 1},
               {"frames", {0, 30}},
               {"from", {10, 40, 60, 30}},
               {"fill", "#c02020"},
               {"score", 0.9},
               {"label", "car"},
               {"makeModel", "car:Zentra:Vale:2019"},
               {"makeModelScore", {0.3, 0.3 + 0.0125 * 30}},
               {"color", "red"},
               {"colorScore", 0.8}},
              {{"class", "plate"},
               {"trackId", 2},
               {"frames", {0, 30}},
               {"from", {25, 58, 20, 6}},
               {"fill", "#f0f0f0"},
               {"score", 0.9},
               {"string", "7ZKD204"},
               {"stringScore", {0.2, 0.5}},
               {"region", "us-ca"},
               {"regionScore", 0.8}},
              {{"class", "vehicle"},
               {"trackId", 3},
               {"frames", {0, 30}},
               {"from", {90, 40, 60, 30}},
               {"fill", "#2020c0"},
               {"score", 0.9},
               {"label", "car"},
               {"makeModel", "car:Velo:R2:2020"},
               {"makeModelScore", 0.6},
               {"color", "blue"},
               {"colorScore", 0.8}},
              {{"class", "plate"},
               {"trackId", 4},
               {"frames", {3, 30}},
               {"from", {105, 58, 20, 6}},
               {"fill", "#f0f0f0"},
               {"score", 0.9},
               {"string", "HBK412"},
               {"stringScore", 0.95},
               {"stringStable", true},
               {"region", "eu-de"},
               {"regionScore", 0.9},
               {"regionStable", true}},
              patch(10, 10, "#20c020"),
              patch(11, 20, "#20c0c0"),
              patch(12, 30, "#c0c020")}}};
}

// Each test gets its own server process, the 25-frame scene video under that server's root, and
// one connected client, all prepared before the test body runs.
class TrackClassify : public ::testing::Test {
protected:
    void SetUp() override {
        // The thread count is set before start() so that the server process is launched with it.
        server.setEnv("VEXA_MAX_PIPELINE_THREAD_COUNT", "4");
        server.start();
        // A fatal assertion in SetUp stops gtest from running the test body, so no test talks to a
        // server that never listened. The server's output is attached to help diagnose the
        // failure.
        ASSERT_TRUE(server.waitUntilListening()) << server.output();
        media = server.root() / "media";
        thumbs = media / "thumbs";
        // The thumbnails folder must exist because every request sends it as outputthumbspath, and
        // the final document VexaTemp.txt is written there too.
        fs::create_directories(thumbs);
        video = (media / "scene.mp4").string();
        // scene(25) is one second of video at 25 fps: frames 0..24, with timestamps 0..960000 us.
        vexa::sample::writeVideoSample(vexa::sample::parseScene(scene(25).dump(), "test scene"), video);
        // The client is held in an optional so it can be built here, after the server is
        // listening, rather than when the fixture is constructed.
        client.emplace(server.port());
        // The connect uses request ID 1, which is why job requests default to ID 2.
        key = connectClient(*client, 1);
    }

    // sizethreshold 0 is sent with every request. writefinaloutput defaults to "yes", the only
    // value in these tests that leads to a document; "Yes", "no" and the empty string do not.
    json params(const std::string& path, const std::string& writeFinalOutput = "yes") const {
        return {{"detectiontypes", {"car", "licenseplate", "person"}},
                {"videopath", path},
                {"outputthumbspath", thumbs.string()},
                {"writefinaloutput", writeFinalOutput},
                {"sizethreshold", 0}};
    }

    // An empty progress list means no progress message came back for the request, so the server's
    // output is recorded as a failure without stopping the test.
    JobResult collect(int requestID) {
        JobResult result = collectJob(*client, requestID);
        if (result.progress.empty()) ADD_FAILURE() << server.output();
        return result;
    }

    JobResult run(const json& requestParams, int requestID = 2) {
        client->send(requestLine(requestID, "track.objectClassification", key, requestParams));
        return collect(requestID);
    }

    // Parsing with exceptions disabled turns a missing or malformed file into a discarded value
    // instead of a throw. Callers therefore check is_object() before reading any field.
    static json readDocument(const fs::path& path) {
        std::ifstream in(path);
        return json::parse(in, nullptr, false);
    }

    ServerProcess server;
    fs::path media;
    fs::path thumbs;
    std::string video;
    std::optional<LineClient> client;
    std::string key;
};

// A free function wrapper so assertions can write statuses(result).back() on a const result.
std::vector<std::string> statuses(const JobResult& result) { return result.statuses(); }

}  // namespace

TEST_F(TrackClassify, VideoGivesFramesClassifiedTracksThumbnailsAndTheFinalDocument) {
    // Uses the default request ID 2 and writefinaloutput "yes".
    const JobResult result = run(params(video));
    ASSERT_EQ(statuses(result).back(), "complete") << server.output();

    // Progress: starting, running at frames 0 and 20, then the document, then complete.
    std::vector<json> running;
    // Only "running" progress carries a frame number; other statuses are skipped when collecting
    // them.
    for (const auto& p : result.progress) {
        if (p["status"] == "running") running.push_back(p["result"]["framenumber"]);
    }
    EXPECT_EQ(running, (std::vector<json>{0, 20}));
    // The document notice must exist and be followed immediately by "complete". Counting from it
    // to the end then proves no frame message arrived after it.
    const auto outputWritten = std::find(result.order.begin(), result.order.end(), "outputwritten");
    ASSERT_NE(outputWritten, result.order.end());
    EXPECT_EQ(*std::next(outputWritten), "complete");
    EXPECT_EQ(std::count(outputWritten, result.order.end(), "frame"), 0) << "the document comes after every frame";

    // Every frame, at its exact time; the first one reports its three tracks
    // after their "object" messages.
    ASSERT_EQ(result.frames.size(), 25u);
    // At 25 fps each frame lasts 1/25 s = 40000 us, so frame i must be stamped exactly i * 40000,
    // for example frame 24 at 960000.
    for (int i = 0; i < 25; ++i) EXPECT_EQ(result.frames[i]["timestamp"], i * 40000) << i;
    // Frame 0 shows the car and both plates; the person appears only from frame 8.
    ASSERT_EQ(result.frames[0]["objects"].size(), 3u);
    // The message box keeps the scene's x, y, width, height form, written with six decimals.
    EXPECT_EQ(result.frames[0]["objects"][0]["box"], "[10.000000,40.000000,60.000000,30.000000]");
    // The first six entries in arrival order fix the sequence: a running notice, then one "object"
    // message per track, then the frame that refers to them.
    EXPECT_EQ((std::vector<std::string>(result.order.begin(), result.order.begin() + 6)),
              (std::vector<std::string>{"starting", "running", "object", "object", "object", "frame"}));

    // The car's thumbnail is the crop of the best frame its last message
    // reports: frame 20, red again once the green person has gone.
    std::string carUid;
    json carBestFrame;
    // The loop keeps overwriting its two values, so they come from the last car message received,
    // which is the one the thumbnail must match.
    for (const auto& o : result.objects) {
        if (o["objecttype"] != "car") continue;
        carUid = o["objectid"];
        carBestFrame = o["bestframetimestamp"];
    }
    ASSERT_FALSE(carUid.empty());
    // 800000 us is frame 20 (20 * 40000), the last frame on which the car's reading improves.
    EXPECT_EQ(carBestFrame, 800000);
    // The helper returns the centre pixel in BGR order, so index 2 is red and index 1 is green.
    const auto centre = vexa::test::jpegCentreBGR(thumbs / (carUid + ".jpg"));
    ASSERT_TRUE(centre.has_value());
    EXPECT_GT((*centre)[2], 150) << "red";
    // Frames 10..12 show the green person over the car's centre. A low green channel proves the
    // crop was not taken from frame 10, the earlier best view.
    EXPECT_LT((*centre)[1], 100) << "not the green of frame 10";

    // The final document: the associated plate just before its car, linked
    // to it; the lone plate only in "frames".
    const json document = readDocument(thumbs / "VexaTemp.txt");
    ASSERT_TRUE(document.is_object());
    // The second-to-last progress entry is the document notice carrying the path; the last one is
    // "complete".
    EXPECT_EQ(result.progress[result.progress.size() - 2],
              json({{"status", "outputwritten"}, {"result", {{"outputpath", (thumbs / "VexaTemp.txt").string()}}}}));
    const json& objects = document["objects"];
    // Plate 3 lies in no vehicle, so it is missing here and appears only under "frames".
    ASSERT_EQ(objects.size(), 3u) << document;  // plate 2, car 1, person 4
    EXPECT_EQ(objects[0]["type"], "licenseplate");
    EXPECT_EQ(objects[0]["id"], 2);
    // The plate links to the car by the car's object id string, not by its track id.
    EXPECT_EQ(objects[0]["links"], json::array({carUid}));
    EXPECT_EQ(objects[0]["attributes"]["string"]["name"], "7ZKD204");
    EXPECT_EQ(objects[1]["uid"], carUid);
    EXPECT_EQ(objects[1]["type"], "vehicle");
    EXPECT_EQ(objects[1]["attributes"]["type"], "car");
    EXPECT_EQ(objects[1]["attributes"]["make"]["name"], "Zentra");
    EXPECT_EQ(objects[1]["attributes"]["model"]["name"], "Vale");
    EXPECT_EQ(objects[1]["attributes"]["color"]["name"], "red");
    EXPECT_EQ(objects[2]["type"], "person");
    EXPECT_EQ(document["frames"].size(), 25u);
    // Frames are keyed by timestamp string and then by track id string. Boxes are corners: {120,
    // 100, 20, 6} becomes [120, 100, 140, 106].
    EXPECT_EQ(document["frames"]["0"]["3"], json::array({120, 100, 140, 106}));
    // The key "40000" is frame 1, and the car's {10, 40, 60, 30} becomes [10, 40, 70, 70].
    EXPECT_EQ(document["frames"]["40000"]["1"], json::array({10, 40, 70, 70}));
}

TEST_F(TrackClassify, FrameSubscriptionOfThreeGivesBatchesOfThreeThreeAndOne) {
    const std::string shortVideo = (media / "short.mp4").string();
    // Seven frames (0..6); the clamp in scene() keeps the person on frame 6.
    vexa::sample::writeVideoSample(vexa::sample::parseScene(scene(7).dump(), "short scene"), shortVideo);
    // The extra argument is a subscription asking for frame messages in batches of three. With no
    // document requested, the run ends after the frames.
    client->send(requestLine(2, "track.objectClassification", key, params(shortVideo, "no"),
                             json::array({{{"msgtype", "frame"}, {"batchsize", 3}}})));
    const JobResult result = collect(2);
    std::vector<std::size_t> sizes;
    for (const auto& b : result.batches) sizes.push_back(b.size());
    // Seven frames in batches of three leave a final batch holding the one remaining frame.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 3, 1}));
    EXPECT_EQ(statuses(result).back(), "complete");
}

TEST_F(TrackClassify, RequestsThatCannotRunFailAndNoDocumentIsWrittenUnlessAskedFor) {
    const struct {
        const char* what;
        json params;
        const char* failure;
    } cases[] = {
        {"a missing video", params((media / "none.mp4").string()), "Video path does not exist"},
        {"thumbnails that are a file",
         [&] {
             json p = params(video);
             p["outputthumbspath"] = video;
             return p;
         }(),
         "Missing temp path for final results"},
    };
    // Each run gets a fresh ID above the connect's 1, so replies of successive requests cannot be
    // confused.
    int requestID = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const JobResult result = run(c.params, requestID++);
        // A request that cannot start yields exactly three progress entries. The first is not
        // checked; the second carries the specific reason and the third the generic start failure.
        ASSERT_EQ(result.progress.size(), 3u);
        EXPECT_EQ(result.progress[1], json({{"result", {{"msg", c.failure}}}, {"status", "failed"}}));
        EXPECT_EQ(result.progress[2], json({{"result", {{"msg", "Pipeline Start FAILED"}}}, {"status", "failed"}}));
    }

    // The failing cases above stopped before any document was written, so a VexaTemp.txt here
    // could only come from these runs.
    for (const char* notYes : {"Yes", "no", ""}) {
        SCOPED_TRACE(notYes);
        const JobResult result = run(params(video, notYes), requestID++);
        EXPECT_EQ(statuses(result).back(), "complete");
        EXPECT_EQ(std::count(result.order.begin(), result.order.end(), "outputwritten"), 0);
        EXPECT_FALSE(fs::exists(thumbs / "VexaTemp.txt"));
    }
}

TEST_F(TrackClassify, ACancelEndsALongVideoWithAPartialDocument) {
    const std::string longVideo = (media / "long.mp4").string();
    // 3000 frames at 25 fps are 120 s of video, long enough for the cancel to land mid-job.
    vexa::sample::writeVideoSample(vexa::sample::parseScene(scene(3000).dump(), "long scene"), longVideo);
    client->send(requestLine(2, "track.objectClassification", key, params(longVideo)));
    bool running = false;
    // Replies are read one at a time until a frame at or past 400000 us (frame 10) arrives. The
    // cap of 200 replies keeps a stalled job from hanging the test.
    for (int i = 0; i < 200 && !running; ++i) {
        const json message = readReply(*client);
        running = message.value("msgtype", "") == "frame" && message["frame"]["timestamp"] >= 400000;
    }
    ASSERT_TRUE(running) << server.output();
    // The cancel names the job by its request ID 2 and is sent with its own ID 3.
    client->send(requestLine(3, "cancel", key, {{"requestid", 2}}));
    const JobResult result = collect(2);
    // A cancelled job still ends "complete" and writes a document covering what it processed.
    EXPECT_EQ(statuses(result).back(), "complete");
    const json document = readDocument(thumbs / "VexaTemp.txt");
    ASSERT_TRUE(document.is_object());
    // Frames 0..10 were already reported before the cancel was sent, so at least 10 frames must be
    // in the document.
    EXPECT_GE(document["frames"].size(), 10u);
    EXPECT_LT(document["frames"].size(), 3000u) << "the cancel ended the job early";
}

TEST_F(TrackClassify, ABrokenScriptEndsTheJobWithItsFailureReported) {
    // The annotations file is written next to the video before the request. With this content the
    // job starts but its run fails, so the last status is "failed" with the run message instead of
    // the start messages.
    std::ofstream(video + ".annotations.json") << R"({"fps": 25, "frameCount": 25, "frames": [], "extra": 1})";
    const JobResult result = run(params(video));
    EXPECT_EQ(statuses(result).back(), "failed");
    EXPECT_EQ(result.progress.back()["result"]["msg"], "Pipeline Run FAILED") << server.output();
}

// A valid video whose frames lie 10^13 s in: no microseconds fit in 64 bits,
// so every frame is skipped with an error line instead of being reported at a
// wrapped-around time.
TEST_F(TrackClassify, FramesWhoseMicrosecondsDoNotFitAreSkipped) {
    const std::string far = (media / "far.mp4").string();
    // The video's timestamps start at 10^13 s. In microseconds that is 10^19, above the int64
    // maximum of about 9.22 * 10^18.
    writeVideoAtSeconds(far, 10000000000000, 3);
    const JobResult result = run(params(far));
    EXPECT_EQ(statuses(result).back(), "complete") << server.output();
    // Converting to json compares against an empty array and prints any unexpected entries on
    // failure.
    EXPECT_EQ(json(result.frames), json::array());
    EXPECT_EQ(json(result.objects), json::array());
    const json document = readDocument(thumbs / "VexaTemp.txt");
    ASSERT_TRUE(document.is_object());
    // With no frame kept, the document has no "frames" key at all and an empty "objects" array.
    EXPECT_FALSE(document.contains("frames")) << document;
    EXPECT_EQ(document["objects"], json::array()) << document;
    // The expected line is the one logged for the third frame, at 10000000000002 s.
    EXPECT_TRUE(server.waitForOutput("ERROR frame timestamp out of range 10000000000002/1 s  countFramesProgress=2"))
        << server.output();
}

// The document links each car to its plate, also the plate read stable at
// 0.95 on its first pass; and car 1's thumbnail is the crop of the best frame
// its last message reports.
TEST_F(TrackClassify, PlatesJoinTheirCarsAndThumbnailsShowTheReportedBestFrame) {
    const std::string twoCars = (media / "two-cars.mp4").string();
    vexa::sample::writeVideoSample(vexa::sample::parseScene(twoCarsScene().dump(), "two cars"), twoCars);
    json request = params(twoCars);
    // Persons are left out; the face patches were never requested anyway.
    request["detectiontypes"] = {"car", "licenseplate"};
    const JobResult result = run(request);
    ASSERT_EQ(statuses(result).back(), "complete") << server.output();

    // The colour car 1's centre shows on each frame its best view can move to.
    const std::map<std::int64_t, std::array<int, 3>> centreAt = {
        {0, {32, 32, 192}}, {400000, {32, 192, 32}}, {800000, {192, 192, 32}}, {1200000, {32, 192, 192}}};
    std::string car1;
    json bestFrame;
    for (const json& o : result.objects) {
        // Objects without a make (the plates) fall back to the empty string and are skipped. Car
        // 3's make differs, so only car 1's messages are kept, the last one winning.
        if (o.value(json::json_pointer("/attributes/make"), std::string()) != "Zentra") continue;
        car1 = o["objectid"];
        bestFrame = o["bestframetimestamp"];
    }
    // 1200000 us is frame 30, the last tenth frame and so car 1's final best view.
    ASSERT_EQ(bestFrame, 1200000);
    const auto centre = vexa::test::jpegCentreBGR(thumbs / (car1 + ".jpg"));
    ASSERT_TRUE(centre.has_value());
    // Exactly one expected colour may lie within 40 of the thumbnail on every channel: the one for
    // the reported best frame. The other colours differ from each other by 160 in at least one
    // channel, so at most one can pass.
    for (const auto& [t, bgr] : centreAt) {
        bool near = true;
        for (std::size_t i = 0; i < 3; ++i) near = near && std::abs((*centre)[i] - bgr[i]) < 40;
        EXPECT_EQ(near, t == bestFrame.get<std::int64_t>())
            << "frame at " << t << " us: " << (*centre)[0] << "," << (*centre)[1] << "," << (*centre)[2];
    }

    // The document: each plate just before its car, linked to it.
    const json document = readDocument(thumbs / "VexaTemp.txt");
    ASSERT_TRUE(document.is_object());
    const json& objects = document["objects"];
    // Maps each track id to its uid, so the expected link of a plate can be looked up from its
    // car's track id.
    std::map<int, std::string> uids;  // by track id
    for (const json& o : objects) uids[o["id"].get<int>()] = o["uid"];
    const struct {
        int plate, car;
        const char* text;
    } links[] = {{2, 1, "7ZKD204"}, {4, 3, "HBK412"}};
    for (const auto& l : links) {
        SCOPED_TRACE(l.text);
        const auto car = std::find_if(objects.begin(), objects.end(), [&](const json& o) { return o["id"] == l.car; });
        ASSERT_NE(car, objects.end()) << document;
        // The car must not be first, so that std::prev can reach the entry meant to be its plate.
        ASSERT_NE(car, objects.begin()) << document;
        const json& plate = *std::prev(car);
        EXPECT_EQ(plate["id"], l.plate) << document;
        EXPECT_EQ(plate.value(json::json_pointer("/attributes/string/name"), std::string()), l.text);
        // A missing "links" key gives null, which fails against the one-element array of the car's
        // uid.
        EXPECT_EQ(plate.value("links", json()), json::array({uids[l.car]}));
    }
    // Two cars and their two plates, with no entry for the patches.
    EXPECT_EQ(objects.size(), 4u) << document;
}
