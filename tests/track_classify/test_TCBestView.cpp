// Best views: which updates move a track's best frame and rewrite its thumbnail, and what the thumbnail shows.
#include <array>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/JpegFiles.h"
#include "tests/support/LogCapture.h"
#include "tests/track_classify/TrackClassifyFixture.h"

using namespace tc_test;
using vexa::test::jpegCentreBGR;

namespace {

const std::int64_t kFirst = 1000;
const std::int64_t kNow = 2000;

// A stored score plus the margin, summed in float as the job sums it.
float margin(float stored) { return stored + 0.01f; }
// The next float above value, so a case can sit one step past the margin.
float justAbove(float value) { return std::nextafter(value, 2.0f); }

struct BestViewCase {
    const char* name;
    const char* label;
    std::function<void(TrackedObject&)> prepare;
    // Feeds the reading at kNow; the frame holds the track unless `absent`.
    std::function<bool(TestJob&, const std::vector<std::int32_t>& ids, const std::vector<kvo::Mat>& crops)> feed;
    // The second frame holds track 9 instead of 1, so the ids and crops given to the rule lack the
    // track its answer names.
    bool absent;
    bool moves;     // bestFrameTimestamp becomes kNow
    bool rewrites;  // the thumbnail is written again
    // Only the equal-score person case expects no "object" message.
    bool announced = true;
};

// Results for track 1: a make/model reading of this score and stability, and an empty colour
// reading of score 0, unstable.
MMCResults makeModel(float score, bool stable) {
    return {{1}, {"car:M:X:y"}, {score}, {stable}, {""}, {0.0f}, {false}};
}
// Only the last field, the overall face score, is set; age and gender carry zero scores, unstable.
FaceResults faceScore(float score) { return {{1}, {0.0f}, {0.0f}, {false}, {""}, {0.0f}, {false}, {score}}; }
// A plate text "AB12" reading for track 1, with an empty, unstable state reading.
LPRResults plateText(float score, bool stable) { return {{1}, {"AB12"}, {score}, {stable}, {""}, {0.0f}, {false}}; }

const BestViewCase kCases[] = {
    {"make/model by the margin exactly", "car", [](TrackedObject& o) { o.makeModelScore = 0.5f; },
     [](TestJob& j, const auto& ids, const auto& crops) {
         // 0.5 + 0.01 exactly: the attribute still takes this higher unstable reading and is
         // announced, but the best view stays.
         return j.updateTracksCar(kNow, ids, crops, makeModel(margin(0.5f), false));
     },
     false, false, false},
    {"make/model just beyond the margin", "car", [](TrackedObject& o) { o.makeModelScore = 0.5f; },
     [](TestJob& j, const auto& ids, const auto& crops) {
         return j.updateTracksCar(kNow, ids, crops, makeModel(justAbove(margin(0.5f)), false));
     },
     false, true, true},
    {"make/model stable better beyond the margin", "car",
     [](TrackedObject& o) {
         o.makeModelScore = 0.5f;
         o.makeModelStable = true;
     },
     [](TestJob& j, const auto& ids, const auto& crops) {
         return j.updateTracksCar(kNow, ids, crops, makeModel(0.9f, true));
     },
     false, true, true},
    {"make/model newly stable", "car", [](TrackedObject&) {},
     [](TestJob& j, const auto& ids, const auto& crops) {
         // A newly stable reading does not move the view, even at 0.9 against no stored score.
         return j.updateTracksCar(kNow, ids, crops, makeModel(0.9f, true));
     },
     false, false, false},
    {"make/model of a car not in the frame", "car", [](TrackedObject&) {},
     [](TestJob& j, const auto& ids, const auto& crops) {
         // The attribute takes the reading, but with the track absent from the frame the view
         // stays.
         return j.updateTracksCar(kNow, ids, crops, makeModel(0.9f, false));
     },
     true, false, false},
    {"colour never", "car", [](TrackedObject&) {},
     [](TestJob& j, const auto& ids, const auto& crops) {
         // Colour moves no view, even at 0.9.
         return j.updateTracksCar(kNow, ids, crops, {{1}, {""}, {0.0f}, {false}, {"red"}, {0.9f}, {false}});
     },
     false, false, false},
    {"face score by the margin exactly", "face", [](TrackedObject& o) { o.faceOverallScore = 0.5f; },
     [](TestJob& j, const auto& ids, const auto& crops) {
         return j.updateTracksFace(kNow, ids, crops, faceScore(margin(0.5f)));
     },
     false, false, false},
    {"face score just beyond the margin", "face", [](TrackedObject& o) { o.faceOverallScore = 0.5f; },
     [](TestJob& j, const auto& ids, const auto& crops) {
         return j.updateTracksFace(kNow, ids, crops, faceScore(justAbove(margin(0.5f))));
     },
     false, true, true},
    {"person by any better score", "person", [](TrackedObject& o) { o.targetScore = 0.5f; },
     [](TestJob& j, const auto& ids, const auto& crops) {
         // Person views need no margin: one float step above 0.5 is enough.
         return j.updateTracksPerson(kNow, ids, crops, {justAbove(0.5f)}, {1});
     },
     false, true, true},
    {"person by an equal score", "person", [](TrackedObject& o) { o.targetScore = 0.5f; },
     [](TestJob& j, const auto& ids, const auto& crops) { return j.updateTracksPerson(kNow, ids, crops, {0.5f}, {1}); },
     false, false, false, false},
    {"plate text unstable better", "licenseplate", [](TrackedObject&) {},
     [](TestJob& j, const auto& ids, const auto& crops) {
         return j.updateTracksLP(kNow, ids, crops, plateText(0.2f, false));
     },
     false, true, true},
    {"plate text of a plate not in the frame", "licenseplate", [](TrackedObject&) {},
     [](TestJob& j, const auto& ids, const auto& crops) {
         // Here the best frame timestamp moves, yet no thumbnail is written, since the frame has
         // no crop for track 1.
         return j.updateTracksLP(kNow, ids, crops, plateText(0.2f, false));
     },
     true, true, false},
    {"plate text newly stable", "licenseplate", [](TrackedObject&) {},
     [](TestJob& j, const auto& ids, const auto& crops) {
         return j.updateTracksLP(kNow, ids, crops, plateText(0.2f, true));
     },
     false, false, false},
};

}  // namespace

class BestView : public TrackClassifyTest {};

// Each case starts a fresh store: the frame at kFirst creates track 1 and its thumbnail, prepare
// sets the stored scores, and the frame at kNow comes before the feed.
TEST_F(BestView, OnlyTheViewDefiningScoresMoveIt) {
    for (const BestViewCase& c : kCases) {
        SCOPED_TRACE(c.name);
        job->_objectsByTrackID.clear();
        job->_trackedFrames.clear();
        ASSERT_TRUE(frame(kFirst, {{1, c.label}}));
        c.prepare(object(1));
        const std::vector<std::int32_t> frameIDs = c.absent ? std::vector<std::int32_t>{9} : std::vector{1};
        ASSERT_TRUE(frame(kNow, {{frameIDs[0], c.label}}));
        take();
        const std::filesystem::path thumbnail = folder / (object(1).uid + ".jpg");
        // The thumbnail is deleted after both frames, so its existence after the feed shows that
        // the feed itself rewrote it.
        ASSERT_TRUE(std::filesystem::remove(thumbnail));
        ASSERT_TRUE(c.feed(*job, frameIDs, crops));
        EXPECT_EQ(object(1).bestFrameTimestamp, c.moves ? kNow : kFirst);
        EXPECT_EQ(std::filesystem::exists(thumbnail), c.rewrites);
        EXPECT_EQ(takeOfType("object").size(), c.announced ? 1u : 0u);
    }
}

// Each better view rewrites the file with its own crop, so the file always
// shows the frame the last "object" message names as the best.
TEST_F(BestView, ThumbnailShowsTheReportedBestFrame) {
    // Each channel is 0 or 255, so JPEG loss within the tolerance of 8 cannot make one colour pass
    // for another.
    const std::array<std::array<std::uint8_t, 3>, 5> colours = {
        {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}}};
    const auto crop = [&](std::size_t n) { return solidCrop(colours[n][0], colours[n][1], colours[n][2]); };
    // No centre pixel read means the thumbnail does not show the colour.
    const auto shows = [](const std::optional<std::array<int, 3>>& actual, const std::array<std::uint8_t, 3>& colour) {
        if (!actual) return false;
        for (std::size_t i = 0; i < 3; ++i) {
            if (std::abs((*actual)[i] - colour[i]) > 8) return false;
        }
        return true;
    };
    // The first frame writes the thumbnail from the black crop.
    ASSERT_TRUE(frame(0, {{1, "person", {0, 0, 10, 10}, 0.5f, crop(0)}}));
    const std::filesystem::path path = folder / (object(1).uid + ".jpg");
    EXPECT_TRUE(shows(jpegCentreBGR(path), colours[0]));
    take();

    for (std::size_t n = 1; n < colours.size(); ++n) {
        SCOPED_TRACE(n);
        // Frames fall at 400000, 800000, 1200000 and 1600000.
        const auto t = static_cast<std::int64_t>(n) * 400000;
        ASSERT_TRUE(frame(t, {{1, "person", {0, 0, 10, 10}, 0.5f, crop(n)}}));
        take();
        // Scores 0.6, 0.7, 0.8 and 0.9 each beat the last, so every pass is a better person view
        // that takes this frame's crop.
        ASSERT_TRUE(job->updateTracksPerson(t, ids, crops, {0.5f + 0.1f * static_cast<float>(n)}, {1}));
        const auto objects = takeOfType("object");
        ASSERT_EQ(objects.size(), 1u);
        EXPECT_EQ(objects[0].at("bestframetimestamp"), t);
        EXPECT_TRUE(shows(jpegCentreBGR(path), colours[n]));
    }
    // A failed thumbnail write is replied as a "progress" message, so none may remain after the
    // loop.
    for (const json& message : take()) EXPECT_NE(message.at("msgtype"), "progress") << message;
}

TEST_F(BestView, FailedWritesAreRepliedAndTheTrackGoesOn) {
    vexa::test::LogCapture log;
    const std::filesystem::path missing = folder / "missing";
    // Set after the job was built; the expected path below shows that the job uses the new folder,
    // which does not exist, so every write fails.
    request->setString("outputThumbsPath", missing.string());
    ASSERT_TRUE(frame(0, {{1, "person"}}));
    const std::string path = (missing / (object(1).uid + ".jpg")).string();
    const auto messages = take();
    // The failure reply comes first, then "object" and "frame", so the track is still created and
    // reported.
    ASSERT_EQ(typesOf(messages), (std::vector<std::string>{"progress", "object", "frame"}));
    EXPECT_EQ(payloadOf(messages[0]),
              (json{{"status", "failed"}, {"result", {{"msg", "FAILED to write thumbnail to path=" + path}}}}));

    // A failed rewrite returns false and sends only another failure reply.
    EXPECT_FALSE(job->rewriteThumbnail(1, {1}, object(1), {kvo::Mat(8, 8)}));
    EXPECT_EQ(typesOf(take()), (std::vector<std::string>{"progress"}));
    // The log lines add what the platform said.
    for (const char* writer : {"updateTracksAll", "rewriteThumbnail"}) {
        EXPECT_TRUE(log.contains(std::string("PplnWrapTrackObjectsClassify.") + writer +
                                 ": kvo::ffmpeg::writeImage FAILED for path=" + path + "  kvo::Exception exc: "))
            << writer;
    }

    // No crop for the object in this frame: nothing to write, nothing read past the list.
    EXPECT_FALSE(job->rewriteThumbnail(1, {1}, object(1), {}));
    EXPECT_FALSE(job->rewriteThumbnail(1, {7}, object(1), {kvo::Mat(8, 8)}));
    EXPECT_TRUE(take().empty());
}
