// Detect-and-analyse requests over TCP on generated media.
#include <turbojpeg.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "tests/e2e/LineClient.h"
#include "tests/e2e/ServerProcess.h"
#include "tests/e2e/protocolHelpers.h"
#include "tests/e2e/secondsVideo.h"
#include "tools/sample/Sample.hpp"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// 7 frames at 25 fps, 160x120: a car carrying a plate, and a person.
const char* const kScene = R"({
  "width": 160, "height": 120, "fps": 25, "frames": 7, "background": "#404040",
  "objects": [
    {"class": "vehicle", "trackId": 1, "frames": [0, 6], "from": [10, 40, 60, 30], "to": [70, 40, 60, 30],
     "fill": "#b83232", "score": [0.7, 0.95], "label": "car", "makeModel": "car:Zentra:Vale",
     "makeModelScore": [0.5, 0.8], "color": "red", "colorScore": [0.6, 0.9]},
    {"class": "plate", "trackId": 2, "frames": [0, 6], "from": [30, 58, 20, 6], "to": [90, 58, 20, 6],
     "score": 0.9, "string": "7ZKD204", "stringScore": [0.5, 0.9], "region": "us-ca", "regionScore": 0.8},
    {"class": "person", "trackId": 3, "frames": [2, 6], "from": [120, 10, 16, 40], "to": [124, 10, 16, 40],
     "score": [0.6, 0.96]}
  ]
})";

// Starts a server with four workers and writes the 7-frame scene video under the server's root
// before each test.
class DetectAnalyze : public ::testing::Test {
protected:
    void SetUp() override {
        server.setEnv("VEXA_MAX_PIPELINE_THREAD_COUNT", "4");
        server.start();
        ASSERT_TRUE(server.waitUntilListening()) << server.output();
        media = server.root() / "media";
        fs::create_directories(media / "thumbs");
        video = (media / "scene.mp4").string();
        vexa::sample::writeVideoSample(vexa::sample::parseScene(kScene, "test scene"), video);
    }

    // Asks for all four detection types, with thumbnails written to the directory created in
    // SetUp.
    json params(const std::string& path, const std::string& videoType = "file") {
        return {{"detectiontypes", {"licenseplate", "car", "person", "face"}},
                {"videopath", path},
                {"videotype", videoType},
                {"outputthumbspath", (media / "thumbs").string()}};
    }

    static JobResult collect(LineClient& client, int requestID) { return collectJob(client, requestID); }

    // Reads only the JPEG header via TurboJPEG and returns width and height. Any header the
    // library rejects, as with an empty read, gives {-1, -1}.
    static std::pair<int, int> jpegSize(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        tjhandle handle = tjInitDecompress();
        int width = 0, height = 0, subsampling = 0, colorspace = 0;
        const int r = tjDecompressHeader3(handle, bytes.data(), static_cast<unsigned long>(bytes.size()), &width,
                                          &height, &subsampling, &colorspace);
        // The handle is destroyed whether or not the header parsed.
        tjDestroy(handle);
        return r == 0 ? std::pair{width, height} : std::pair{-1, -1};
    }

    ServerProcess server;
    fs::path media;
    std::string video;
};

std::vector<std::string> statuses(const JobResult& result) { return result.statuses(); }

}  // namespace

TEST_F(DetectAnalyze, VideoGivesFramesObjectsLinksAndThumbnails) {
    LineClient client(server.port());
    const std::string key = connectClient(client, 1);
    client.send(requestLine(2, "detect.analyze", key, params(video)));
    const JobResult result = collect(client, 2);
    EXPECT_EQ(statuses(result).front(), "starting");
    EXPECT_EQ(statuses(result).back(), "complete") << server.output();

    ASSERT_EQ(result.frames.size(), 7u);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(result.frames[i]["timestamp"], i * 40000) << i;
    EXPECT_EQ(result.frames[0]["objects"].size(), 2u);  // car and plate; the person comes at frame 2
    EXPECT_EQ(result.frames[2]["objects"].size(), 3u);

    // The last report of each object, by type.
    std::map<std::string, json> last;
    // Later reports of a type overwrite earlier ones, so each map entry holds that type's last
    // report.
    for (const auto& o : result.objects) last[o["objecttype"]] = o;
    ASSERT_TRUE(last.count("licenseplate") && last.count("car") && last.count("person")) << json(result.objects);
    const json& plate = last["licenseplate"];
    const json& car = last["car"];
    EXPECT_EQ(plate["attributes"]["string"], "7ZKD204");
    EXPECT_EQ(car["attributes"]["color"], "red");
    // The scene's makeModel "car:Zentra:Vale" must come back split into separate make and model
    // attributes.
    EXPECT_EQ(car["attributes"]["make"], "Zentra");
    EXPECT_EQ(car["attributes"]["model"], "Vale");
    EXPECT_EQ(plate["firstframetimestamp"], 0);
    EXPECT_EQ(plate["lastframetimestamp"], 240000);
    // The plate rides inside the car: each names the other.
    EXPECT_EQ(plate["links"], json::array({car["objectid"]}));
    EXPECT_EQ(car["links"], json::array({plate["objectid"]}));

    // Best views and their full frames decode with the crop and frame sizes.
    for (const auto& o : {plate, car, last["person"]}) {
        const std::string id = o["objectid"];
        // Each object has a crop named after its id and a full frame named "frame_" plus its id.
        const auto crop = jpegSize(media / "thumbs" / (id + ".jpg"));
        const auto frame = jpegSize(media / "thumbs" / ("frame_" + id + ".jpg"));
        EXPECT_EQ(frame, (std::pair{160, 120})) << id;
        EXPECT_GT(crop.first, 2) << id;
        EXPECT_LE(crop.first, 160) << id;
    }
    const auto carCrop = jpegSize(media / "thumbs" / (car["objectid"].get<std::string>() + ".jpg"));
    // The car's crop must match its 60 by 30 box from the scene.
    EXPECT_EQ(carCrop, (std::pair{60, 30}));
}

TEST_F(DetectAnalyze, FrameSubscriptionOfThreeGivesBatchesOfThreeThreeAndOne) {
    LineClient client(server.port());
    const std::string key = connectClient(client, 1);
    client.send(
        requestLine(2, "detect.analyze", key, params(video), json::array({{{"msgtype", "frame"}, {"batchsize", 3}}})));
    const JobResult result = collect(client, 2);
    std::vector<std::size_t> sizes;
    for (const auto& b : result.batches) sizes.push_back(b.size());
    // Seven frames in batches of three give 3, 3, 1; the last batch is sent even though it is not
    // full.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 3, 1}));
    EXPECT_TRUE(result.objects.empty());  // not subscribed
    // Only frames are subscribed, so no object messages arrive and exactly two statuses are seen.
    EXPECT_EQ(statuses(result), (std::vector<std::string>{"starting", "complete"}));
}

TEST_F(DetectAnalyze, AHugeFrameBatchStillArrivesWhileAStreamRuns) {
    // The server may hold no more frames than one message carries, whatever batch size was asked for.
    LineClient client(server.port());
    const std::string key = connectClient(client, 1);
    // A batch size at the int maximum, on a stream that never ends on its own.
    client.send(requestLine(2, "detect.analyze", key, params(video, "stream"),
                            json::array({{{"msgtype", "frame"}, {"batchsize", 2147483647}}})));
    std::size_t framesSeen = 0;
    // Reads up to 100 messages until a framebatch arrives. More than one frame in it shows frames
    // were batched yet still sent while the job runs.
    for (int i = 0; i < 100 && framesSeen == 0; ++i) {
        const json message = readReply(client);
        ASSERT_FALSE(message.is_null()) << server.output();
        if (message.value("msgtype", "") == "framebatch") framesSeen = message["framebatch"].size();
    }
    EXPECT_GT(framesSeen, 1u);
    client.send(requestLine(3, "cancel", key, {{"requestid", 2}}));
    std::vector<std::string> finals;
    // After the cancel, frames and "running" progress are skipped until request 2 reaches a final
    // status, which must be "complete".
    for (int i = 0; i < 5000 && finals.empty(); ++i) {
        const json message = readReply(client);
        ASSERT_FALSE(message.is_null()) << server.output();
        if (message["msgtype"] == "progress" && message["requestid"] == 2 && message["progress"]["status"] != "running")
            finals.push_back(message["progress"]["status"]);
    }
    EXPECT_EQ(finals, (std::vector<std::string>{"complete"}));
}

TEST_F(DetectAnalyze, ImageGivesOneFrameAtTimeZero) {
    const std::string image = (media / "still.jpg").string();
    vexa::sample::writeStillSample(vexa::sample::parseScene(kScene, "test scene"), 3, image);
    LineClient client(server.port());
    const std::string key = connectClient(client, 1);
    client.send(requestLine(2, "detect.analyze", key, params(image, "image")));
    const JobResult result = collect(client, 2);
    ASSERT_EQ(result.frames.size(), 1u);
    EXPECT_EQ(result.frames[0]["timestamp"], 0);
    EXPECT_EQ(result.frames[0]["objects"].size(), 3u);
    EXPECT_EQ(statuses(result).back(), "complete");
}

// Only entries 1 and 2 of the three progress payloads are checked: the path error, then the
// pipeline start failure.
TEST_F(DetectAnalyze, MissingPathsFailBeforeTheJobStarts) {
    LineClient client(server.port());
    const std::string key = connectClient(client, 1);
    client.send(requestLine(2, "detect.analyze", key, params((media / "none.mp4").string())));
    JobResult result = collect(client, 2);
    ASSERT_EQ(result.progress.size(), 3u);
    EXPECT_EQ(result.progress[1], json({{"result", {{"msg", "Video path does not exist"}}}, {"status", "failed"}}));
    EXPECT_EQ(result.progress[2], json({{"result", {{"msg", "Pipeline Start FAILED"}}}, {"status", "failed"}}));

    json missingThumbs = params(video);
    // The video exists this time; only the thumbnails directory is missing, and the message names
    // its path.
    missingThumbs["outputthumbspath"] = (media / "nothumbs").string();
    client.send(requestLine(3, "detect.analyze", key, missingThumbs));
    result = collect(client, 3);
    ASSERT_EQ(result.progress.size(), 3u);
    EXPECT_EQ(result.progress[1]["result"]["msg"], "Thumbnails path does not exist: " + (media / "nothumbs").string());
}

TEST_F(DetectAnalyze, PathsThatAreNoRegularFileFailPromptly) {
    // A FIFO would hold the worker in the decoder's opening until a writer came.
    const fs::path fifo = media / "pipe.mp4";
    // mkfifo must succeed with mode 0600 before any request is sent.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    LineClient client(server.port());
    const std::string key = connectClient(client, 1);
    const struct {
        fs::path path;
        const char* videoType;
    } cases[] = {{fifo, "file"}, {fifo, "stream"}, {media, "file"}};
    int requestID = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string() + " as " + c.videoType);
        client.send(requestLine(requestID, "detect.analyze", key, params(c.path.string(), c.videoType)));
        // The post-increment gives each case its own request id, starting at 2.
        const JobResult result = collectJob(client, requestID++);
        ASSERT_EQ(result.progress.size(), 3u);
        EXPECT_EQ(result.progress[1],
                  json({{"result", {{"msg", "Video path is not a regular file"}}}, {"status", "failed"}}));
        EXPECT_EQ(result.progress[2], json({{"result", {{"msg", "Pipeline Start FAILED"}}}, {"status", "failed"}}));
    }
}

TEST_F(DetectAnalyze, CancelEndsARunningStreamJobOnlyForItsOwnClient) {
    LineClient owner(server.port());
    const std::string ownerKey = connectClient(owner, 1);
    LineClient other(server.port());
    const std::string otherKey = connectClient(other, 1);

    owner.send(requestLine(5, "detect.analyze", ownerKey, params(video, "stream")));
    // Wait until frames flow: the stream loops until stopped.
    bool running = false;
    for (int i = 0; i < 200 && !running; ++i) {
        const json message = readReply(owner);
        // A timestamp past 280000 µs lies beyond one 7-frame pass (the last frame is at 240000),
        // so the stream has looped at least once.
        running = message.value("msgtype", "") == "frame" && message["frame"]["timestamp"] > 280000;
    }
    ASSERT_TRUE(running) << server.output();

    // Another client's cancel under its own key does not find request 5; it fails with both
    // messages expected below.
    other.send(requestLine(2, "cancel", otherKey, {{"requestid", 5}}));
    EXPECT_EQ(readReply(other), progressReply(2, "starting"));
    EXPECT_EQ(readReply(other), failureReply(2, "Did not find matching request to cancel"));
    EXPECT_EQ(readReply(other), failureReply(2, "Pipeline Run FAILED"));

    owner.send(requestLine(6, "cancel", ownerKey, {{"requestid", 5}}));
    std::map<int, std::vector<std::string>> finals;
    // Reads until request 5 has a final status and the owner's cancel, 6, has both of its
    // statuses, giving up after 5000 messages.
    for (int i = 0; i < 5000 && (finals[5].empty() || finals[6].size() < 2); ++i) {
        const json message = readReply(owner);
        ASSERT_FALSE(message.is_null()) << server.output();
        if (message["msgtype"] != "progress") continue;
        const std::string status = message["progress"]["status"];
        if (status != "running") finals[message["requestid"]].push_back(status);
    }
    EXPECT_EQ(finals[6], (std::vector<std::string>{"starting", "complete"}));
    // The cancelled stream ends as "complete", not "failed".
    EXPECT_EQ(finals[5], (std::vector<std::string>{"complete"}));
}

namespace {

// Drains `client` until a progress of `requestID` with `status` arrives.
bool waitForStatus(LineClient& client, int requestID, const std::string& status) {
    for (;;) {
        const json message = readReply(client);
        // A null reply means readReply timed out, so the wait reports failure.
        if (message.is_null()) return false;
        if (message["msgtype"] == "progress" && message["requestid"] == requestID &&
            message["progress"]["status"] == status) {
            return true;
        }
    }
}

// Drains `client` until each (request id, status) pair has arrived, in any order.
bool waitForStatuses(LineClient& client, std::set<std::pair<int, std::string>> awaited) {
    while (!awaited.empty()) {
        const json message = readReply(client);
        if (message.is_null()) return false;
        // Erasing a pair that is not awaited has no effect, so unrelated progress messages are
        // simply passed over.
        if (message["msgtype"] == "progress") awaited.erase({message["requestid"], message["progress"]["status"]});
    }
    return true;
}

}  // namespace

// Streams hold every worker until cancelled: pings and cancels must still be
// answered, and a cancel must reach a request that is only queued.
TEST_F(DetectAnalyze, PingsAndCancelsAreAnsweredWhileStreamsHoldEveryWorker) {
    LineClient a(server.port());
    const std::string keyA = connectClient(a, 1);
    LineClient b(server.port());
    const std::string keyB = connectClient(b, 1);

    // Four workers, four endless jobs.
    a.send(requestLine(5, "detect.analyze", keyA, params(video, "stream")));
    a.send(requestLine(7, "detect.analyze", keyA, params(video, "stream")));
    b.send(requestLine(6, "detect.analyze", keyB, params(video, "stream")));
    b.send(requestLine(8, "detect.analyze", keyB, params(video, "stream")));
    // Every stream must be running before the third client connects and pings.
    for (int id : {5, 7}) ASSERT_TRUE(waitForStatus(a, id, "running"));
    for (int id : {6, 8}) ASSERT_TRUE(waitForStatus(b, id, "running"));

    LineClient c(server.port());
    const std::string keyC = connectClient(c, 1);
    expectPingServed(c, keyC, 2);

    // A job that can only queue, cancelled there: it never starts.
    a.send(requestLine(9, "detect.analyze", keyA, params(video)));
    a.send(requestLine(10, "cancel", keyA, {{"requestid", 9}}));
    std::map<int, std::vector<json>> seen;
    // Collects non-running progress by request id until the cancel, 10, has both of its statuses.
    while (seen[10].size() < 2) {
        const json message = readReply(a);
        ASSERT_FALSE(message.is_null()) << server.output();
        if (message["msgtype"] == "progress" && message["progress"]["status"] != "running") {
            seen[message["requestid"]].push_back(message["progress"]);
        }
    }
    EXPECT_EQ(seen[9], (std::vector<json>{failureReply(9, "Request cancelled before it started")["progress"],
                                          failureReply(9, "Pipeline Run FAILED")["progress"]}));
    EXPECT_EQ(seen[10], (std::vector<json>{progressReply(10, "starting")["progress"],
                                           progressReply(10, "complete")["progress"]}));

    // Each stream ends on its own client's cancel, one by id, the rest all at once.
    a.send(requestLine(11, "cancel", keyA, {{"requestid", 5}}));
    EXPECT_TRUE(waitForStatuses(a, {{11, "complete"}, {5, "complete"}}));
    // A request id of -1 cancels all of this client's streams, so both 6 and 8 end.
    b.send(requestLine(12, "cancel", keyB, {{"requestid", -1}}));
    EXPECT_TRUE(waitForStatuses(b, {{12, "complete"}, {6, "complete"}, {8, "complete"}}));
    a.send(requestLine(13, "cancel", keyA, {{"requestid", -1}}));
    EXPECT_TRUE(waitForStatuses(a, {{13, "complete"}, {7, "complete"}}));
    // Stopped streams free their workers: a job runs to its end again.
    b.send(requestLine(14, "detect.analyze", keyB, params(video)));
    EXPECT_TRUE(waitForStatus(b, 14, "complete"));
}

// A valid video whose frames lie 10^13 s in: no microseconds fit in 64 bits,
// so every frame is skipped with an error line instead of being reported at a
// wrapped-around time.
TEST_F(DetectAnalyze, FramesWhoseMicrosecondsDoNotFitAreSkipped) {
    const std::string far = (media / "far.mp4").string();
    // Three frames at seconds 10^13, 10^13 + 1 and 10^13 + 2. 10^13 s is 10^19 µs, which is above
    // the int64 maximum.
    writeVideoAtSeconds(far, 10000000000000, 3);
    LineClient client(server.port());
    const std::string key = connectClient(client, 1);
    client.send(requestLine(2, "detect.analyze", key, params(far)));
    const JobResult result = collect(client, 2);
    EXPECT_EQ(statuses(result).back(), "complete") << server.output();
    EXPECT_EQ(json(result.frames), json::array());
    EXPECT_EQ(json(result.objects), json::array());
    // The expected line names the last frame's time in its 1/1 base, 10000000000002 s.
    EXPECT_TRUE(server.waitForOutput("ERROR frame timestamp out of range 10000000000002/1 s  countFramesProgress=2"))
        << server.output();
}
