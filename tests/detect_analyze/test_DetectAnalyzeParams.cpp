// The job's parameter texts, path checks and cancel matching.
#include <filesystem>
#include <fstream>

#include "kvo/core/Exception.hpp"
#include "server/jobs/pipelineTypes.h"
#include "tests/detect_analyze/DetectAnalyzeFixture.h"
#include "tests/support/LogCapture.h"

namespace da_test {
namespace {

namespace fs = std::filesystem;

// Widens access to the protected setParams and exposes the map of texts that setParams stored in
// the pipeline configuration, so the tests can check that map without starting a pipeline.
class ParamsJob : public PplnWrapDetectAnalyze {
public:
    using PplnWrapDetectAnalyze::PplnWrapDetectAnalyze;
    using PplnWrapDetectAnalyze::setParams;
    const std::map<std::string, std::string>& applied() const { return _pipelineConfig.getAppliedParameters(); }
};

// Each test gets its own directory holding a thumbs folder and a one-byte clip file, so a request
// built by makeRequest passes both path checks unless a test changes a path.
class DetectAnalyzeParams : public DetectAnalyzeTest {
protected:
    void SetUp() override {
        DetectAnalyzeTest::SetUp();
        // Keying the directory on the process id keeps concurrently running test processes apart;
        // TearDown removes the whole tree.
        dir = fs::temp_directory_path() / ("vexa-da-params-" + std::to_string(::getpid()));
        fs::create_directories(dir / "thumbs");
        video = (dir / "clip.mp4").string();
        std::ofstream(video) << "x";
    }
    void TearDown() override {
        fs::remove_all(dir);
        DetectAnalyzeTest::TearDown();
    }
    // Sets every field that setParams reads; a test changes just one field afterwards (videoPath,
    // outputThumbsPath) to reach a single failure path.
    std::shared_ptr<RequestInfo> makeRequest(const std::string& videoType, std::vector<std::string> types, float size,
                                             float rate, float confidence) {
        auto r = std::make_shared<RequestInfo>("VideoDetectAnalyze", kKey, kRequestID, &hub);
        r->setListString("detectionTypes", types);
        r->setString("videoPath", video);
        r->setString("videoType", videoType);
        r->setString("outputThumbsPath", (dir / "thumbs").string());
        r->setFloat("sizeThreshold", size);
        r->setFloat("targetRate", rate);
        r->setFloat("detConfThreshold", confidence);
        r->setString("trackerType", "cpuFast");
        return r;
    }
    // The complete failed-progress message the job sends for kRequestID; comparing whole objects
    // means any extra or renamed field fails the test.
    static json failureOf(const std::string& msg) {
        return {{"msgtype", "progress"},
                {"progress", {{"result", {{"msg", msg}}}, {"status", "failed"}}},
                {"requestid", kRequestID}};
    }
    fs::path dir;
    std::string video;
};

}  // namespace

// The request's numbers become texts as a stream prints floats: 12000000 gives "1.2e+07" and
// 0.00001 gives "1e-05". An empty type list gives "[  ]", and an image request gets targetRate "0"
// even though it asks for 5.
TEST_F(DetectAnalyzeParams, TextsAsTheStreamWritesThem) {
    const struct {
        std::string videoType;
        std::vector<std::string> types;
        float size, rate, confidence;
        std::map<std::string, std::string> expected;  // besides VIDEO_IN and labelGroups
    } cases[] = {
        {"file",
         {"car", "person"},
         100,
         5,
         0.5f,
         {{"enabledClasses", "[ car, person ]"},
          {"sizeThreshold", "100"},
          {"targetRate", "5"},
          {"confidenceThreshold", "0.5"}}},
        {"image",
         {"car", "person"},
         100,
         5,
         0.5f,
         {{"enabledClasses", "[ car, person ]"},
          {"sizeThreshold", "100"},
          {"targetRate", "0"},
          {"confidenceThreshold", "0.5"}}},
        {"file",
         {},
         12000000,
         0.3f,
         0.00001f,
         {{"enabledClasses", "[  ]"},
          {"sizeThreshold", "1.2e+07"},
          {"targetRate", "0.3"},
          {"confidenceThreshold", "1e-05"}}},
    };
    // A fresh job per case keeps one case's applied texts out of the next.
    for (const auto& c : cases) {
        ParamsJob job(makeRequest(c.videoType, c.types, c.size, c.rate, c.confidence));
        ASSERT_TRUE(job.setParams());
        auto expected = c.expected;
        expected["VIDEO_IN"] = video;
        // Every case reads the same configuration, so the label groups are the same for all three
        // cases.
        expected["labelGroups"] = "[ us]";
        // Comparing the whole map means a missing or extra key fails too; the video type in the
        // message shows which case failed.
        EXPECT_EQ(job.applied(), expected) << c.videoType;
    }
}

// The setting is split only at commas and the pieces keep their spaces. Each piece is written
// after one space and the pieces are joined by commas, so "us, eu" gives "[ us,  eu]" and the
// empty piece of "us,,eu" stays as "[ us, , eu]".
TEST_F(DetectAnalyzeParams, LabelGroupsComeFromTheConfigurationSplitAtCommas) {
    const struct {
        const char* setting;
        const char* text;
    } cases[] = {{"us,eu", "[ us, eu]"}, {"us, eu", "[ us,  eu]"}, {"us,,eu", "[ us, , eu]"}};
    for (const auto& c : cases) {
        // The file is rewritten and the configuration recreated before each job is made, so each
        // case sees only its own setting.
        std::ofstream(dir / "cfg") << "RegionLabelGroups:" << c.setting << "\n";
        VexaConfig::Create((dir / "cfg").string());
        ParamsJob job(makeRequest("file", {"car"}, 1, 1, 1));
        ASSERT_TRUE(job.setParams());
        EXPECT_EQ(job.applied().at("labelGroups"), c.text);
    }
}

// A missing video file or thumbs folder makes setParams return false and send one failed progress.
// An empty thumbs path skips the check, and a stream path is not checked against the disk.
TEST_F(DetectAnalyzeParams, MissingPathsFailWithTheirProgress) {
    auto missingVideo = makeRequest("file", {"car"}, 1, 1, 1);
    missingVideo->setString("videoPath", (dir / "none.mp4").string());
    EXPECT_FALSE(ParamsJob(missingVideo).setParams());

    auto missingThumbs = makeRequest("file", {"car"}, 1, 1, 1);
    missingThumbs->setString("outputThumbsPath", (dir / "nothumbs").string());
    EXPECT_FALSE(ParamsJob(missingThumbs).setParams());

    auto noThumbs = makeRequest("file", {"car"}, 1, 1, 1);
    noThumbs->setString("outputThumbsPath", "");
    EXPECT_TRUE(ParamsJob(noThumbs).setParams());

    // A stream address names no file; an escaped one is unescaped first.
    auto stream = makeRequest("stream", {"car"}, 1, 1, 1);
    // The address is percent-escaped; VIDEO_IN must hold it unescaped.
    stream->setString("videoPath", "rtsp%3A%2F%2Fcam.local%2Flive");
    ParamsJob streamJob(stream);
    EXPECT_TRUE(streamJob.setParams());
    EXPECT_EQ(streamJob.applied().at("VIDEO_IN"), "rtsp://cam.local/live");

    // The two successful calls send nothing, so exactly the two failures arrive, in call order.
    const auto messages = take();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], failureOf("Video path does not exist"));
    // Only the thumbnails failure names the path it checked.
    EXPECT_EQ(messages[1], failureOf("Thumbnails path does not exist: " + (dir / "nothumbs").string()));
}

// Only the exact, case-sensitive video type "stream" gets the "stream_" prefix on the main
// pipeline file. The path is the base directory from the environment, then the configured folder,
// then the file.
TEST_F(DetectAnalyzeParams, StreamInputLoadsThePrefixedFile) {
    ::setenv("DIR_PIPELINES_BASE", dir.c_str(), 1);
    std::ofstream(dir / "cfg") << "PipelineDetectAnalyzeFolder:da\nPipelineDetectAnalyzeMain:main.yaml\n";
    VexaConfig::Create((dir / "cfg").string());
    const struct {
        const char* videoType;
        const char* file;
    } cases[] = {{"stream", "stream_main.yaml"}, {"Stream", "main.yaml"}, {"file", "main.yaml"}};
    for (const auto& c : cases) {
        // A capture per case makes contains() see only this case's log lines.
        vexa::test::LogCapture log;
        ParamsJob job(makeRequest(c.videoType, {"car"}, 1, 1, 1));
        // The path is logged before loading fails, so the log can be checked even though the call
        // throws.
        EXPECT_THROW(job.CreatePipeline(), kvo::Exception);  // no pipeline files here
        EXPECT_TRUE(
            log.contains("PplnWrapDetectAnalyze.CreatePipeline: pathPipelineMain=" + (dir / "da" / c.file).string()))
            << c.videoType;
    }
    ::unsetenv("DIR_PIPELINES_BASE");
}

// Matching depends on the cancel's targetRequestID equalling this job's request ID, not on the
// cancel's own ID. A request of another type does not match.
TEST_F(DetectAnalyzeParams, MatchesOnlyACancelOfItsOwnRequest) {
    ParamsJob job(makeRequest("file", {"car"}, 1, 1, 1));
    auto cancel = std::make_shared<RequestInfo>(kPipelineTypeCancel, kKey, 99, &hub);
    cancel->setInt("targetRequestID", kRequestID);
    EXPECT_TRUE(job.MatchesRequestInfo(cancel));
    auto other = std::make_shared<RequestInfo>(kPipelineTypeCancel, kKey, 98, &hub);
    other->setInt("targetRequestID", kRequestID + 1);
    EXPECT_FALSE(job.MatchesRequestInfo(other));
    EXPECT_FALSE(job.MatchesRequestInfo(std::make_shared<RequestInfo>(kPipelineTypeRecoFace, kKey, 97, &hub)));
    EXPECT_FALSE(job.Stop());  // no pipeline yet: a cancel before Start changes nothing
}

}  // namespace da_test
