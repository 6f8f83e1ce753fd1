// Plate association: which plate of the current frame a car takes, and when the car is announced.
#include <string>
#include <vector>

#include "jobs/common/boxOverlap.h"
#include "tests/support/LogCapture.h"
#include "tests/track_classify/TrackClassifyFixture.h"

using namespace tc_test;

namespace {

const std::int64_t kNow = 5000;
const Box kCarBox = {0, 0, 100, 100};

// A plate of the frame: its box and what its text reading left on it.
struct Plate {
    std::int32_t id;
    Box box;
    const char* text = "AB12";
    float textScore = 0.5f;
    std::int64_t readAt = kNow;  // the frame whose reading last changed the text
};

// A car reading that changes nothing but may associate.
MMCResults unchangedCar() { return {{1}, {""}, {0.0f}, {false}, {""}, {0.0f}, {false}}; }

}  // namespace

TEST(ShareInside, PlateAreaInsideTheVehicle) {
    EXPECT_EQ(shareInside({-1, 0, 10, 10}, kCarBox), 0.9f);
    EXPECT_EQ(shareInside({-1, 0, 20, 10}, kCarBox), 0.95f);
    EXPECT_EQ(shareInside({10, 10, 5, 5}, kCarBox), 1.0f);
    EXPECT_EQ(shareInside({200, 0, 5, 5}, kCarBox), 0.0f);
    // Degenerate plates never count as inside (not 0/0).
    EXPECT_EQ(shareInside({5, 5, 0, 10}, kCarBox), 0.0f);
    EXPECT_EQ(shareInside({5, 5, -2, 10}, kCarBox), 0.0f);
}

class PlateAssociation : public TrackClassifyTest {
protected:
    // Stores the frame (the car first, then the plates) and their readings.
    void frameWith(const std::vector<Plate>& plates) {
        std::vector<Track> tracks = {{1, "car", kCarBox}};
        for (const Plate& p : plates) tracks.push_back({p.id, "licenseplate", p.box});
        ASSERT_TRUE(frame(kNow, tracks));
        for (const Plate& p : plates) {
            TrackedObject& plate = object(p.id);
            plate.lpString = p.text;
            plate.lpStringScore = p.textScore;
            plate.lpStringReadAt = p.readAt;
        }
        take();
    }
};

TEST_F(PlateAssociation, BestPlateMoreThanNinetyPercentInsideWins) {
    const struct {
        const char* name;
        std::vector<Plate> plates;
        std::int32_t associated;  // -1: none
        float replaceScore;
    } cases[] = {
        {"ratio exactly 0.9 is not enough", {{2, {-1, 0, 10, 10}}}, -1, -0.1f},
        {"ratio 0.95 with text score 0.5", {{2, {-1, 0, 20, 10}}}, 2, 0.95f + 0.5f},
        {"a tie keeps the first", {{2, {-1, 0, 20, 10}}, {3, {-1, 50, 20, 10}}}, 2, 0.95f + 0.5f},
        {"a higher score replaces", {{2, {-1, 0, 20, 10}}, {3, {10, 50, 20, 10}, "CD34", 0.6f}}, 3, 1.0f + 0.6f},
        {"zero-area plate", {{2, {5, 5, 0, 10}}}, -1, -0.1f},
        {"one-character text", {{2, {10, 10, 5, 5}, "A"}}, -1, -0.1f},
        {"text score 0", {{2, {10, 10, 5, 5}, "AB12", 0.0f}}, -1, -0.1f},
        {"text not changed in this frame", {{2, {10, 10, 5, 5}, "AB12", 0.5f, kNow - 1}}, -1, -0.1f},
        {"plate id 0", {{0, {10, 10, 5, 5}}}, 0, 1.5f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        job->_objectsByTrackID.clear();
        job->_trackedFrames.clear();
        frameWith(c.plates);
        ASSERT_TRUE(job->updateTracksCar(kNow, ids, crops, unchangedCar()));
        EXPECT_EQ(object(1).lpAssocID, c.associated);
        EXPECT_EQ(object(1).lpAssocReplaceScore, c.replaceScore);
        EXPECT_EQ(takeOfType("object").size(), c.associated == -1 ? 0u : 1u);
    }
}

TEST_F(PlateAssociation, PersistsAcrossFramesUntilStrictlyBeaten) {
    frameWith({{2, {-1, 0, 20, 10}}});
    ASSERT_TRUE(job->updateTracksCar(kNow, ids, crops, unchangedCar()));
    ASSERT_EQ(object(1).lpAssocID, 2);
    EXPECT_EQ(object(1).lpAssocArea, 200.0f);
    take();

    // A later frame's plate with the same replace score does not replace it, nor is the car announced.
    job->_trackedFrames.clear();
    frameWith({{3, {-1, 0, 20, 10}}});
    ASSERT_TRUE(job->updateTracksCar(kNow, ids, crops, unchangedCar()));
    EXPECT_EQ(object(1).lpAssocID, 2);
    EXPECT_TRUE(takeOfType("object").empty());
}

TEST_F(PlateAssociation, UsesTheCurrentFrameAmongFramesOfOneTimestamp) {
    // An older frame of the same timestamp holds the plate inside the car; the current one does not.
    frameWith({{2, {10, 10, 5, 5}}});
    ASSERT_TRUE(frame(kNow, {{1, "car", kCarBox}, {2, "licenseplate", {300, 300, 5, 5}}}));
    take();
    ASSERT_TRUE(job->updateTracksCar(kNow, ids, crops, unchangedCar()));
    EXPECT_EQ(object(1).lpAssocID, -1);
}

TEST_F(PlateAssociation, ColourOrMakeModelChangeIsAnnouncedWithoutFrameOrBox) {
    vexa::test::LogCapture log;
    frameWith({});
    const MMCResults newColour = {{1}, {""}, {0.0f}, {false}, {"red"}, {0.5f}, {false}};

    // No stored frame at this timestamp.
    ASSERT_TRUE(job->updateTracksCar(kNow + 1, ids, crops, newColour));
    EXPECT_TRUE(log.contains("PplnWrapTrackObjectsClassify.updateTracksCar: NOT oneFrame for frameTimestamp=5001"));
    auto objects = takeOfType("object");
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0].at("objectid"), object(1).uid);

    // A frame without the car's box.
    ASSERT_TRUE(frame(kNow + 2, {{2, "licenseplate", {10, 10, 5, 5}}}));
    take();
    const MMCResults newMakeModel = {{1}, {"car:Make:Model"}, {0.5f}, {false}, {""}, {0.0f}, {false}};
    ASSERT_TRUE(job->updateTracksCar(kNow + 2, ids, crops, newMakeModel));
    EXPECT_TRUE(log.contains("PplnWrapTrackObjectsClassify.updateTracksCar: NOT bFoundThisVehicle id=1"));
    objects = takeOfType("object");
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0].at("attributes").at("make"), "Make");
}

// A plate read stable at once is never read better again: the frame of that
// first reading is where it joins its car, whatever frame created it and
// although its best view stays at its creation.
TEST_F(PlateAssociation, APlateReadStableAtOnceJoinsItsCar) {
    const struct {
        const char* name;
        bool stable;
    } cases[] = {{"newly stable", true}, {"unstable better", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        job->_objectsByTrackID.clear();
        job->_trackedFrames.clear();
        ASSERT_TRUE(frame(kNow - 3000, {{1, "car", kCarBox}, {2, "licenseplate", {10, 10, 20, 10}}}));
        ASSERT_TRUE(frame(kNow, {{1, "car", kCarBox}, {2, "licenseplate", {10, 10, 20, 10}}}));
        take();
        ASSERT_TRUE(
            job->updateTracksLP(kNow, ids, crops, {{2}, {"7ZKD204"}, {0.95f}, {c.stable}, {"us"}, {0.5f}, {true}}));
        ASSERT_TRUE(job->updateTracksCar(kNow, ids, crops, unchangedCar()));
        EXPECT_EQ(object(1).lpAssocID, 2);
        EXPECT_EQ(object(1).lpAssocReplaceScore, 1.0f + 0.95f);
        EXPECT_EQ(object(2).bestFrameTimestamp, c.stable ? kNow - 3000 : kNow);

        // Read no better later: the plate stays eligible only in the frame of its reading.
        job->_objectsByTrackID.at(1)->lpAssocID = -1;
        job->_objectsByTrackID.at(1)->lpAssocReplaceScore = -0.1f;
        ASSERT_TRUE(frame(kNow + 400000, {{1, "car", kCarBox}, {2, "licenseplate", {10, 10, 20, 10}}}));
        ASSERT_TRUE(job->updateTracksLP(kNow + 400000, ids, crops,
                                        {{2}, {"7ZKD204"}, {0.95f}, {c.stable}, {"us"}, {0.5f}, {true}}));
        ASSERT_TRUE(job->updateTracksCar(kNow + 400000, ids, crops, unchangedCar()));
        EXPECT_EQ(object(1).lpAssocID, -1);
        take();
    }
}
