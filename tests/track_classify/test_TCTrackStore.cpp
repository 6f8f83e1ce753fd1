// The per-frame store update: new and known tracks, frame payloads, refused frames.
#include <string>
#include <vector>

#include "tests/support/LogCapture.h"
#include "tests/track_classify/TrackClassifyFixture.h"

using namespace tc_test;

// Uses the job, the output folder and the message helpers of TrackClassifyTest unchanged.
class TrackStore : public TrackClassifyTest {};

TEST_F(TrackStore, NewTracksAreAnnouncedBeforeTheirFrame) {
    // At timestamp 1000, track 4 comes with two boxes and track 2 with neither box nor score, so
    // track 2 takes the defaults.
    ASSERT_TRUE(frame(1000, {{4, "car", {1, 2, 3, 4}, -0.5f}, {4, "car", {5, 6, 7, 8}, 0.25f}, {2, "person"}}));
    const auto messages = take();
    // One "object" message is sent per new track, not per box, and both come before the frame that
    // holds them.
    ASSERT_EQ(typesOf(messages), (std::vector<std::string>{"object", "object", "frame"}));
    const std::string uid4 = object(4).uid;
    EXPECT_EQ(payloadOf(messages[0]).at("objectid"), uid4);
    EXPECT_EQ(payloadOf(messages[0]).at("detectionscore"), 0.0);  // a negative first score counts as 0
    const std::string box1 = "[1.000000,2.000000,3.000000,4.000000]";
    const std::string box2 = "[5.000000,6.000000,7.000000,8.000000]";
    // This is the default box that track 2 was given, since it came without one.
    const std::string box3 = "[0.000000,0.000000,10.000000,10.000000]";
    EXPECT_EQ(payloadOf(messages[2]), (json{{"timestamp", 1000},
                                            {"objects",
                                             {{{"objectid", uid4}, {"box", box1}},
                                              {{"objectid", uid4}, {"box", box2}},
                                              {{"objectid", object(2).uid}, {"box", box3}}}}}));
    EXPECT_EQ(object(4).detectionScore, 0.25f);  // the second index updates the first
    // Both boxes of track 4 and the box of track 2 go into one stored frame.
    ASSERT_EQ(job->_trackedFrames.size(), 1u);
    EXPECT_EQ(job->_trackedFrames[0]->objectBoxes.size(), 3u);
    // The crop of the new track is written to the folder under its uid.
    EXPECT_TRUE(std::filesystem::exists(folder / (uid4 + ".jpg")));

    // A known track sends nothing of its own; an older timestamp is logged and taken.
    vexa::test::LogCapture log;
    // Timestamp 500 is older than track 4's last timestamp of 1000. The frame is still accepted.
    ASSERT_TRUE(frame(500, {{4, "car", {1, 2, 3, 4}, 0.1f}}));
    EXPECT_EQ(typesOf(take()), (std::vector<std::string>{"frame"}));
    // The last timestamp is overwritten even backwards, while the first timestamp stays at 1000.
    EXPECT_EQ(object(4).lastFrameTimestamp, 500);
    EXPECT_EQ(object(4).firstFrameTimestamp, 1000);
    // A known track keeps its score: the 0.1 given here is not taken.
    EXPECT_EQ(object(4).detectionScore, 0.25f);
    EXPECT_TRUE(log.contains(
        "PplnWrapTrackObjectsClassify.updateTracksAll: frameTimestamp=500  id=4  lastFrameTimestamp=1000"));
}

TEST_F(TrackStore, EmptyFrameSendsOnlyItsTimestamp) {
    // A negative timestamp is passed through as is. With no tracks, the frame message has no
    // "objects" key and nothing is stored.
    ASSERT_TRUE(frame(-7, {}));
    const auto messages = take();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(payloadOf(messages[0]), (json{{"timestamp", -7}}));
    EXPECT_TRUE(job->_trackedFrames.empty());
}

TEST_F(TrackStore, ListsNotParallelToTheIdsRefuseTheFrame) {
    // Each case shortens one or more lists to 1 against these two ids. The second case shortens
    // them all and still reports labels, so labels are checked before boxes, crops and scores.
    const std::vector<std::int32_t> ids = {1, 2};
    const std::vector<Box> boxes2(2), boxes1(1);
    const std::vector<kvo::Mat> crops2(2, kvo::Mat(8, 8)), crops1(1, kvo::Mat(8, 8));
    const std::vector<std::string> labels2(2, "car"), labels1(1, "car");
    const std::vector<float> scores2(2, 0.5f), scores1(1, 0.5f);
    const struct {
        const std::vector<Box>& boxes;
        const std::vector<kvo::Mat>& crops;
        const std::vector<std::string>& labels;
        const std::vector<float>& scores;
        const char* failure;
        const char* log;
    } cases[] = {
        {boxes2, crops2, labels1, scores2, "IDs labels size mismatch", "trackIDs.size=2  trackLabels.size=1"},
        {boxes1, crops1, labels1, scores1, "IDs labels size mismatch", "trackIDs.size=2  trackLabels.size=1"},
        {boxes1, crops2, labels2, scores2, "IDs boxes size mismatch", "trackIDs.size=2  trackBoxes.size=1"},
        {boxes2, crops1, labels2, scores2, "IDs crops size mismatch", "trackIDs.size=2  trackCrops.size=1"},
        {boxes2, crops2, labels2, scores1, "IDs scores size mismatch", "trackIDs.size=2  trackScores.size=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure);
        vexa::test::LogCapture log;
        EXPECT_FALSE(job->updateTracksAll(0, ids, c.boxes, c.crops, c.labels, c.scores));
        const auto messages = take();
        ASSERT_EQ(messages.size(), 1u);
        // The refusal is sent as a failed status that carries only the short reason.
        EXPECT_EQ(payloadOf(messages[0]), (json{{"status", "failed"}, {"result", {{"msg", c.failure}}}}));
        EXPECT_TRUE(log.contains(std::string("PplnWrapTrackObjectsClassify.updateTracksAll: UNEXPECTED  ") + c.log));
        // The frame is refused before any track or frame is stored.
        EXPECT_TRUE(job->_objectsByTrackID.empty());
        EXPECT_TRUE(job->_trackedFrames.empty());
    }
}
