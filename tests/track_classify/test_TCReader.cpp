// The track-and-classify reader over stand-in pipelines: its cadence, exact
// timestamps, and the failures that end the job.
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "tests/support/LogCapture.h"
#include "tests/track_classify/TCPipelineFixture.h"

namespace tc_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using IntList = std::vector<std::int32_t>;

class TCReader : public TCPipelineTest {
protected:
    // Reads the "framenumber" under "result" of each message, in the order the messages were sent.
    static std::vector<int> frameNumbers(const std::vector<json>& running) {
        std::vector<int> numbers;
        for (const json& p : running) numbers.push_back(p.at("result").at("framenumber"));
        return numbers;
    }
    // Lists the frame index of each analysed entry, in the order the job recorded them.
    static std::vector<int> analysedFrames(const RecordingJob& job) {
        std::vector<int> frames;
        for (const auto& a : job.analysed) frames.push_back(a.frameIndex);
        return frames;
    }
};

}  // namespace

// The last frame's pass is slow: the sub-pipelines must not be stopped under it.
TEST_F(TCReader, EveryFrameIsStoredAndEveryTenthAnalysedUpToTheLast) {
    // Forty-one frames (0 to 40) give five analysed frames, 0, 10, 20, 30 and 40. The MMC
    // sub-pipeline delays its fifth pass (index 4), which is frame 40, by 1500 ms, so the reader
    // reaches the end of the main pipeline while that pass is still running.
    writePipelines({.count = 41}, {.delayAt = 4, .delayMs = 1500}, {});
    vexa::test::LogCapture log;
    RecordingJob job(makeRequest());
    EXPECT_TRUE(run(job));

    const std::vector<json> sent = progress();
    // Running progress is reported only at frames 0, 20 and 40 of the 41.
    EXPECT_THAT(frameNumbers(withStatus(sent, "running")), ElementsAre(0, 20, 40));
    EXPECT_THAT(withStatus(sent, "failed"), IsEmpty());
    ASSERT_EQ(job.stored.size(), 41u);
    for (std::size_t i = 0; i < job.stored.size(); ++i) {
        EXPECT_EQ(job.stored[i].frameIndex, static_cast<int>(i));
        // Each frame is 40000 microseconds after the one before it, so frame 3 is stored at 120000
        // and frame 40 at 1600000.
        EXPECT_EQ(job.stored[i].timestamp, static_cast<std::int64_t>(i) * 40000);
        EXPECT_EQ(job.stored[i].ids, (IntList{1, 2}));
    }
    EXPECT_THAT(job.selectedFrames, ElementsAre(0, 10, 20, 30, 40));
    EXPECT_THAT(analysedFrames(job), ElementsAre(0, 10, 20, 30, 40));

    // Only the selected classes reach their sub-pipelines; nothing reaches the face one.
    EXPECT_EQ(answerPasses("mmc"), std::vector<IntList>(5, IntList{1}));
    // Label 2 is the only one routed to the plate reader, once for each of the five analysed
    // frames.
    EXPECT_EQ(answerPasses("lpr"), std::vector<IntList>(5, IntList{2}));
    EXPECT_THAT(answerPasses("face"), IsEmpty());
    // This is frame 40, the pass that was delayed.
    const TCAnalytics& last = job.analysed.back().results;
    EXPECT_EQ(last.mmc.ids, IntList{1});
    EXPECT_EQ(last.mmc.makeModels, std::vector<std::string>{"x"});
    EXPECT_EQ(last.mmc.colorStables, std::vector<bool>{false});
    EXPECT_EQ(last.lpr.ids, IntList{2});  // the plates written: the plate reader gives no ids
    EXPECT_EQ(last.lpr.stringScores, std::vector<float>{0.5f});
    EXPECT_THAT(last.face.ids, IsEmpty());

    // The count of 41 shows that every frame was read before the end of the output was seen.
    EXPECT_TRUE(
        log.contains("PplnWrapTrackObjectsClassify.OutputReader: _pipeline Exiting for Pipeline::OutputEof  "
                     "countFramesProgress=41"));
    EXPECT_FALSE(log.contains("FAILED"));
}

// Times without microseconds in range: the frame is skipped whole, and the
// frames after it keep their own values.
TEST_F(TCReader, AFrameWithoutMicrosecondsIsSkippedAndTheNextStayAligned) {
    // Each case breaks one frame's time: "skipped" is its index, and "running" and "analysed" are
    // the frames expected after the skip. The second case's time, 10^13 s, is 10^19 microseconds,
    // which is more than the int64 maximum of about 9.22 × 10^18.
    const struct {
        const char* what;
        MainOptions main;
        int skipped;
        std::vector<int> running, analysed;
        const char* line;
    } cases[] = {
        {"zero denominator",
         {.count = 21, .labels = "[face]", .zeroAt = 0},
         0,
         {20},
         {10, 20},
         "ERROR zero denominator in frame timestamp  countFramesProgress=0  frame skipped"},
        {"microseconds beyond 64 bits",
         {.count = 21, .labels = "[face]", .farAt = 10},
         10,
         {0, 20},
         {0, 20},
         "ERROR frame timestamp out of range 10000000000000/1 s  countFramesProgress=10  frame skipped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The fixture is shared by both cases, so the first case's face passes must be cleared
        // before the second runs.
        resetAnswerPasses();
        writePipelines(c.main, {}, {});
        vexa::test::LogCapture log;
        RecordingJob job(makeRequest());
        EXPECT_TRUE(run(job));

        // With frame 0 skipped, running is still reported at 20 and analysis still falls on 10 and
        // 20. The cadence follows the frame index, not the number of frames stored.
        EXPECT_EQ(frameNumbers(withStatus(progress(), "running")), c.running);
        // Twenty-one frames minus the one skipped.
        ASSERT_EQ(job.stored.size(), 20u);
        for (const auto& s : job.stored) {
            EXPECT_NE(s.frameIndex, c.skipped);
            // Every stored frame keeps index × 40000. The skipped frame neither shifts the later
            // timestamps nor passes its own timestamp on to them.
            EXPECT_EQ(s.timestamp, s.frameIndex * 40000) << s.frameIndex;
        }
        EXPECT_EQ(analysedFrames(job), c.analysed);
        // Only the label "face" is selected, so each analysed frame sends track 1 to the face
        // sub-pipeline once.
        EXPECT_EQ(answerPasses("face"), std::vector<IntList>(c.analysed.size(), IntList{1}));
        EXPECT_EQ(job.analysed.back().results.face.ages, std::vector<float>{30});
        // The error is logged exactly once, for the one broken frame.
        EXPECT_EQ(log.countContaining(c.line), 1u);
    }
}

// The main pipeline has far more frames than its queues hold: had the reader
// stopped without stopping it, Wait would never return.
TEST_F(TCReader, AFailureEndsTheJobWithItsReason) {
    // Each case fails by one route. The store and rules counters are -1 in the cases that fail
    // elsewhere. With endAt = 1, the MMC sub-pipeline ends on its second pass, which is frame 10.
    const struct {
        const char* what;
        MainOptions main;
        AnswerOptions mmc, lpr;
        int failStoreAt, failRulesAt;
        std::string reason;
    } cases[] = {
        {"sub-pipeline ends", {.count = 500}, {.endAt = 1}, {}, -1, -1, "runSubpipelineMMC FAILED at frame 10"},
        {"sub-pipeline throws", {.count = 500}, {}, {.throwAt = 0}, -1, -1, "answer broke"},
        {"store update fails", {.count = 500}, {}, {}, 5, -1, "updateTracksAll FAILED at frame 5"},
        {"attribute rules fail", {.count = 500}, {}, {}, -1, 10, "updateTracksCar FAILED at frame 10"},
        {"main pipeline throws", {.count = 500, .failAt = 3}, {}, {}, -1, -1, "frames broke"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writePipelines(c.main, c.mmc, c.lpr);
        RecordingJob job(makeRequest());
        job.failStoreAt = c.failStoreAt;
        job.failRulesAt = c.failRulesAt;
        EXPECT_FALSE(run(job));
        // A failed run must leave no pipelines held by the job.
        EXPECT_FALSE(job.hasPipelines());
        const std::vector<json> failed = withStatus(progress(), "failed");
        // The failure is reported once, not once per frame left unread.
        ASSERT_EQ(failed.size(), 1u);
        const std::string msg = failed[0].at("result").at("msg");
        EXPECT_THAT(msg, ::testing::StartsWith("Output reader FAILED: "));
        EXPECT_THAT(msg, ::testing::HasSubstr(c.reason));
        // The job stops early instead of draining all 500 frames.
        EXPECT_LT(job.stored.size(), 500u);
    }
}

}  // namespace tc_test
