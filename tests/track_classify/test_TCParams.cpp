// The track-and-classify job's parameter texts, path checks, cancel matching
// and its place in the job factory.
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "jobs/track_classify/TCParams.h"
#include "server/jobs/createJob.h"
#include "server/jobs/pipelineTypes.h"
#include "tests/support/LogCapture.h"
#include "tests/track_classify/TCPipelineFixture.h"

namespace tc_test {
namespace {

// Adds a thumbnail folder and a one-byte video under the test folder, plus a request builder that
// sets both paths.
class TCParams : public TCPipelineTest {
protected:
    void SetUp() override {
        TCPipelineTest::SetUp();
        fs::create_directories(dir / "thumbs");
        video = (dir / "clip.mp4").string();
        // The content does not matter; the path checks only need the file to exist.
        std::ofstream(video) << "x";
    }
    std::shared_ptr<RequestInfo> pathsRequest(const std::string& videoPath, const std::string& thumbsPath) {
        auto r = makeRequest();
        r->setString("videoPath", videoPath);
        r->setString("outputThumbsPath", thumbsPath);
        return r;
    }
    // Shape of the progress message for a refused start.
    static json failureOf(const std::string& msg) { return {{"status", "failed"}, {"result", {{"msg", msg}}}}; }

    std::string video;
};

}  // namespace

// mainPipelineParameters turns request fields into text. The video path is percent-decoded ("%2F"
// to "/", "%40" to "@"), types become "[ a, b ]", and floats print as a default stream does
// (12000000 as "1.2e+07", 0.00001 as "1e-05").
TEST(TCParameters, TextsAsAStreamPrintsThem) {
    const struct {
        std::vector<std::string> types;
        float size, confidence;
        std::string videoPath, videoIn, classes, sizeText, confidenceText;
    } cases[] = {
        {{"car", "person"}, 100, 0.35f, "%2Fdata%2Fclip.mp4", "/data/clip.mp4", "[ car, person ]", "100", "0.35"},
        {{"face"}, 12000000, 0.00001f, "/d/a%40b.mp4", "/d/a@b.mp4", "[ face ]", "1.2e+07", "1e-05"},
    };
    for (const auto& c : cases) {
        // A null hub and request id 1 are enough, since only the fields are read.
        RequestInfo request("VideoTrackObjectsClassify", "", 1, nullptr);
        request.setListString("detectionTypes", c.types);
        request.setFloat("sizeThreshold", c.size);
        request.setFloat("detConfThreshold", c.confidence);
        request.setString("videoPath", c.videoPath);
        request.setString("trackerType", "cpuFast");
        const std::map<std::string, std::string> expected = {{"VIDEO_IN", c.videoIn},
                                                             {"enabledClasses", c.classes},
                                                             {"sizeThreshold", c.sizeText},
                                                             {"trackerType", "cpuFast"},
                                                             {"confidenceThreshold", c.confidenceText}};
        EXPECT_EQ(tc::mainPipelineParameters(request), expected) << c.classes;
    }
    // Missing elements read as empty and 0.
    const RequestInfo missing("VideoTrackObjectsClassify", "", 1, nullptr);
    // An absent list gives "[  ]" with two spaces, absent floats give "0" and absent strings give
    // "".
    EXPECT_EQ(tc::mainPipelineParameters(missing), (std::map<std::string, std::string>{{"VIDEO_IN", ""},
                                                                                       {"enabledClasses", "[  ]"},
                                                                                       {"sizeThreshold", "0"},
                                                                                       {"trackerType", ""},
                                                                                       {"confidenceThreshold", "0"}}));
}

// CreatePipeline succeeds even with bad paths; Start then checks them. Start returns false, logs
// the setParams failure, creates no pipeline and sends exactly one "failed" message with the
// case's text.
TEST_F(TCParams, PathFailuresAreRepliedAndStartMakesNoPipeline) {
    const std::string thumbsFile = video;  // an existing regular file
    const struct {
        std::string videoPath, thumbsPath, failure;
    } cases[] = {
        {(dir / "none.mp4").string(), (dir / "thumbs").string(), "Video path does not exist"},
        {video, (dir / "nothumbs").string(), "Thumbnails path does not exist"},
        {video, "", "Thumbnails path does not exist"},
        {video, thumbsFile, "Missing temp path for final results"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure + " for " + c.thumbsPath);
        vexa::test::LogCapture log;
        RecordingJob job(pathsRequest(c.videoPath, c.thumbsPath));
        ASSERT_TRUE(job.CreatePipeline());
        EXPECT_FALSE(job.Start());
        EXPECT_FALSE(job.hasPipelines());
        EXPECT_TRUE(log.contains("PplnWrapTrackObjectsClassify.Start: setParams FAILED"));
        EXPECT_EQ(progress(), std::vector<json>{failureOf(c.failure)});
    }
}

// A cancel matches when its targetRequestID is the job's request id. A request of the job's own
// type also matches, though the log calls it UNKNOWN; other types do not match.
TEST_F(TCParams, MatchesACancelOfItsOwnRequestOrItsOwnType) {
    RecordingJob job(makeRequest());
    const auto cancelOf = [&](std::int32_t target) {
        // 99 is the cancel's own request id, separate from the target it names.
        auto cancel = std::make_shared<RequestInfo>(kPipelineTypeCancel, kKey, 99, &hub);
        cancel->setInt("targetRequestID", target);
        return cancel;
    };
    const struct {
        std::shared_ptr<RequestInfo> request;
        bool matches;
        std::string logged;
    } cases[] = {
        {cancelOf(kRequestID), true, "PplnWrapTrackObjectsClassify.MatchesRequestInfo: match"},
        {cancelOf(kRequestID + 1), false,
         "PplnWrapTrackObjectsClassify.MatchesRequestInfo: TypeCancel fail for requestID=7"},
        {std::make_shared<RequestInfo>(kPipelineTypeVideoTrackObjectsClassify, kKey, 98, &hub), true,
         "PplnWrapTrackObjectsClassify.MatchesRequestInfo: UNKNOWN pipelineType=VideoTrackObjectsClassify"},
        {std::make_shared<RequestInfo>(kPipelineTypeRecoFace, kKey, 97, &hub), false,
         "PplnWrapTrackObjectsClassify.MatchesRequestInfo: fail for pipelineType=RecoFace"},
    };
    for (const auto& c : cases) {
        vexa::test::LogCapture log;
        // The logged text is streamed so that a failure shows which case it was.
        EXPECT_EQ(job.MatchesRequestInfo(c.request), c.matches) << c.logged;
        EXPECT_TRUE(log.contains(c.logged)) << c.logged;
    }
    EXPECT_FALSE(job.Stop());  // no pipeline yet: a cancel before Start changes nothing
}

// The factory makes a PplnWrapTrackObjectsClassify for this pipeline type, and that job reports
// itself as not reusable.
TEST(TCFactory, ThePipelineTypeMakesTheJob) {
    auto job =
        createJobForPipelineType(std::make_shared<RequestInfo>(kPipelineTypeVideoTrackObjectsClassify, "", 1, nullptr));
    EXPECT_NE(std::dynamic_pointer_cast<PplnWrapTrackObjectsClassify>(job), nullptr);
    EXPECT_FALSE(job->IsReusable());
}

}  // namespace tc_test
