// Plate-to-vehicle links: which vehicle holds a plate, and how links add up.
#include <string>

#include "tests/detect_analyze/DetectAnalyzeFixture.h"
#include "tests/support/LogCapture.h"

using namespace da_test;

namespace {

// The cases below bear out x, y, width, height boxes. A plate at x = -15 with width 100 covers 85
// of this box's 100 columns, which is the stated 0.85.
const Box kVehicleBox{0, 0, 100, 100};

class Links : public DetectAnalyzeTest {
protected:
    // Plate 1 and the given vehicles (ids 10, 11, ...) tracked, then linked.
    void trackAndLink(const Box& plateBox, const std::vector<Box>& vehicleBoxes) {
        // Plate and vehicles are first tracked by an update at time 0, because linking works on
        // tracks that already exist under these ids.
        Frame f;
        addPlate(f.lp, 1, 0.9f, plateBox, "ABC123", 0.9f);
        for (std::size_t j = 0; j < vehicleBoxes.size(); ++j) {
            addVehicle(f.vehicle, 10 + static_cast<std::int32_t>(j), 0.9f, vehicleBoxes[j]);
        }
        ASSERT_TRUE(update(0, f));
        EXPECT_TRUE(job->linkPlatesToVehicles(f.lp, f.vehicle));
    }
    // at() throws when no track was created under the id, so a missing track fails the test
    // loudly.
    std::shared_ptr<DATrackedObjectLP> plate() { return job->_tracksLP.at(1); }
    std::shared_ptr<DATrackedObjectVehicle> vehicle(std::int32_t id) { return job->_tracksVehicle.at(id); }
};

}  // namespace

// A plate at x = -14 has 86 of its 100 columns inside, giving 8600 / 10000 = 0.86, and it is
// linked with that fraction. At x = -15 it is exactly 0.85 and is not linked, so the 85 percent
// threshold is strict.
TEST_F(Links, PlateMoreThan85PercentInsideIsLinkedBothWays) {
    const struct {
        Box plate;
        float fraction;  // 0: no link
    } cases[] = {
        {{10, 10, 20, 10}, 1.0f},    {{-15, 0, 100, 100}, 0.0f},  // exactly 0.85 inside
        {{-14, 0, 100, 100}, 0.86f}, {{90, 90, 20, 20}, 0.0f},    // a quarter inside
        {{200, 200, 10, 10}, 0.0f},
    };
    // Both track maps are cleared for each case, so every case starts with new uids and empty
    // links.
    for (const auto& c : cases) {
        job->_tracksLP.clear();
        job->_tracksVehicle.clear();
        trackAndLink(c.plate, {kVehicleBox});
        const auto p = plate();
        const auto v = vehicle(10);
        if (c.fraction == 0.0f) {
            EXPECT_TRUE(p->links.empty()) << boxToString(c.plate);
            EXPECT_TRUE(v->links.empty()) << boxToString(c.plate);
        } else {
            // The same fraction is stored on both sides, each keyed by the other track's uid.
            EXPECT_EQ(p->links, (std::map<std::string, float>{{v->uid, c.fraction}})) << boxToString(c.plate);
            EXPECT_EQ(v->links, (std::map<std::string, float>{{p->uid, c.fraction}})) << boxToString(c.plate);
        }
    }
}

TEST_F(Links, LastQualifyingVehicleInListOrderWins) {
    // The plate lies wholly in vehicle 10 and 90% in vehicle 12; vehicle 11 misses it.
    trackAndLink({10, 10, 10, 10}, {kVehicleBox, {500, 500, 10, 10}, {11, 0, 100, 100}});
    EXPECT_EQ(plate()->links, (std::map<std::string, float>{{vehicle(12)->uid, 0.9f}}));
    EXPECT_TRUE(vehicle(10)->links.empty());
    EXPECT_TRUE(vehicle(11)->links.empty());
}

TEST_F(Links, SumsOverFramesOnBothSidesAndShowInTheNextObjectMessage) {
    // Each pass updates and links again at time 0, so the same pair is linked three times.
    for (int frame = 0; frame < 3; ++frame) trackAndLink({-10, 0, 100, 100}, {kVehicleBox});
    // Each link adds 0.9, because 90 of the plate's 100 columns are inside. The sum is built in
    // the same float order so that it compares exactly.
    const float sum = 0.9f + 0.9f + 0.9f;
    EXPECT_EQ(plate()->links.at(vehicle(10)->uid), sum);
    EXPECT_EQ(vehicle(10)->links.at(plate()->uid), sum);

    // Links change nothing else and send nothing; the close reports them.
    take();
    const std::string plateUid = plate()->uid;
    const std::string vehicleUid = vehicle(10)->uid;
    // The flush closes both tracks. The plate's object message comes first, then the vehicle's,
    // and each lists the other's uid.
    job->expireAndClose(0, true);
    const auto messages = take();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(payloadOf(messages[0]).at("links"), json::array({vehicleUid}));
    EXPECT_EQ(payloadOf(messages[1]).at("links"), json::array({plateUid}));
}

TEST_F(Links, PlateWithoutTrackLinksNothing) {
    vexa::test::LogCapture log;
    Frame f;
    // A string score of 0.05 creates no plate track, so linking finds nothing under plate id 1 and
    // logs that.
    addPlate(f.lp, 1, 0.9f, {10, 10, 10, 10}, "ABC123", 0.05f);
    addVehicle(f.vehicle, 10, 0.9f, kVehicleBox);
    ASSERT_TRUE(update(0, f));
    // The missing plate track is logged, yet the call still returns true.
    EXPECT_TRUE(job->linkPlatesToVehicles(f.lp, f.vehicle));
    EXPECT_TRUE(vehicle(10)->links.empty());
    EXPECT_TRUE(log.has("error", "PplnWrapDetectAnalyze.findByIDlp: ERROR not found trackIDin=1"));
}

TEST_F(Links, ListsOfUnequalLengthAreNotRead) {
    Frame f;
    addPlate(f.lp, 1, 0.9f, {10, 10, 10, 10}, "ABC123", 0.9f);
    addVehicle(f.vehicle, 10, 0.9f, kVehicleBox);
    ASSERT_TRUE(update(0, f));
    // One extra id leaves the vehicle lists of unequal length. Linking returns false before
    // storing any link.
    f.vehicle.trackIDs.push_back(11);  // an id without a box
    EXPECT_FALSE(job->linkPlatesToVehicles(f.lp, f.vehicle));
    EXPECT_TRUE(plate()->links.empty());
}
