// Routing of a frame's tracks to the sub-pipelines, and the rules' answers to short or unknown results.
#include <string>
#include <vector>

#include "tests/support/LogCapture.h"
#include "tests/track_classify/TrackClassifyFixture.h"

using namespace tc_test;

namespace {

// Holds one ClassSelection per sub-pipeline, so a test can hand all four to the demuxer by
// reference and then check each one.
struct Selections {
    ClassSelection cars, plates, faces, persons;
};

}  // namespace

// Fixture that forwards to the job's demuxer; the job and its track store come from
// TrackClassifyTest.
class Demuxer : public TrackClassifyTest {
protected:
    // Unpacks the four selections into the demuxer's outputs in the order cars, plates, faces,
    // persons. It returns the demuxer's own bool, which is false when the input lists differ in
    // length.
    bool demux(const std::vector<std::int32_t>& trackIDs, const std::vector<Box>& boxes,
               const std::vector<std::string>& labels, Selections& s) {
        return job->trackedObjectsDemuxer(trackIDs, boxes, labels, s.cars, s.plates, s.faces, s.persons);
    }
};

// Each case clears the store and may store track 3 with a label and stability flags. It then
// demuxes one box for id 3 and checks that only the expected selection got id 3 and the box, while
// the other three stayed empty.
TEST_F(Demuxer, RoutesByStoredLabelWhileAttributesAreUnstable) {
    const struct {
        const char* name;
        const char* storedLabel;  // nullptr: not in the store
        const char* frameLabel;
        // Sets flags on the stored object before demuxing. A car is still routed while only its
        // colour is stable and is dropped once colour and make-model both are; plates (text and
        // state) and faces (age and gender) follow the same rule.
        void (*stabilise)(TrackedObject&);
        // Pointer to the member that should receive the track.
        ClassSelection Selections::*expected;  // nullptr: nowhere
    } cases[] = {
        {"new car", "car", "car", [](TrackedObject&) {}, &Selections::cars},
        {"car with colour stable", "car", "car", [](TrackedObject& o) { o.colorStable = true; }, &Selections::cars},
        {"car with both stable", "car", "car", [](TrackedObject& o) { o.colorStable = o.makeModelStable = true; },
         nullptr},
        {"plate with text stable", "licenseplate", "licenseplate", [](TrackedObject& o) { o.lpStringStable = true; },
         &Selections::plates},
        {"plate with both stable", "licenseplate", "licenseplate",
         [](TrackedObject& o) { o.lpStringStable = o.lpStateStable = true; }, nullptr},
        {"face with gender stable", "face", "face", [](TrackedObject& o) { o.genderStable = true; },
         &Selections::faces},
        {"face with both stable", "face", "face", [](TrackedObject& o) { o.ageStable = o.genderStable = true; },
         nullptr},
        {"person always", "person", "person", [](TrackedObject& o) { o.targetScore = 0.9f; }, &Selections::persons},
        {"bus never", "bus", "bus", [](TrackedObject&) {}, nullptr},
        {"motorbike never", "motorbike", "car", [](TrackedObject&) {}, nullptr},
        {"stored label decides", "person", "car", [](TrackedObject&) {}, &Selections::persons},
        {"unknown id goes by the frame's label", nullptr, "face", [](TrackedObject&) {}, &Selections::faces},
    };
    const Box box = {1, 2, 3, 4};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing keeps the cases independent. In the last case it leaves id 3 unknown, so
        // routing falls back to the frame's label "face".
        job->_objectsByTrackID.clear();
        if (c.storedLabel) {
            // frame() stores id 3 with the stored label at time 0; object(3) then returns a
            // reference into the store for stabilise to change.
            ASSERT_TRUE(frame(0, {{3, c.storedLabel}}));
            c.stabilise(object(3));
        }
        Selections s;
        // In two cases the frame label differs from the stored one. "motorbike" stored with "car"
        // here goes nowhere, and "person" stored with "car" goes to persons, so the stored label
        // wins.
        ASSERT_TRUE(demux({3}, {box}, {c.frameLabel}, s));
        // Walks all four members, so a stray id in any selection fails, not only a missing id in
        // the expected one.
        for (ClassSelection Selections::*list :
             {&Selections::cars, &Selections::plates, &Selections::faces, &Selections::persons}) {
            const ClassSelection& selection = s.*list;
            // With expected set to nullptr no member matches, so all four selections must be
            // empty.
            const bool chosen = list == c.expected;
            EXPECT_EQ(selection.ids, chosen ? std::vector<std::int32_t>{3} : std::vector<std::int32_t>{});
            EXPECT_EQ(selection.boxes, chosen ? std::vector<Box>{box} : std::vector<Box>{});
        }
    }
}

// If the ids' length differs from the labels' or the boxes' length, the demuxer returns false and
// logs which two sizes differ.
TEST_F(Demuxer, RefusesListsOfDifferentLengths) {
    vexa::test::LogCapture log;
    Selections s;
    EXPECT_FALSE(demux({1, 2}, {{}, {}}, {"car"}, s));
    // Matching is by substring, so the two spaces before each field must be kept as they are.
    EXPECT_TRUE(log.contains("trackedObjectsDemuxer: UNEXPECTED  trackIDs.size=2  trackLabels.size=1"));
    EXPECT_FALSE(demux({1, 2}, {{}}, {"car", "car"}, s));
    EXPECT_TRUE(log.contains("trackedObjectsDemuxer: UNEXPECTED  trackIDs.size=2  trackBoxes.size=1"));
    // No id was routed by either refused call.
    EXPECT_TRUE(s.cars.ids.empty());
}

// Fixture for the updateTracks* methods, whose result lists may be shorter than the id list or may
// name ids missing from the store.
class ResultLists : public TrackClassifyTest {};

// Each result is a struct of parallel vectors. When any vector is shorter than the ids, only the
// indices covered by the shortest one are applied and announced, and "result sizes differ" is
// logged once per call.
TEST_F(ResultLists, ShortListsAreReadOnlyAsFarAsTheyGo) {
    ASSERT_TRUE(frame(0, {{1, "car"}, {2, "car"}, {3, "licenseplate"}, {4, "licenseplate"}, {5, "face"}, {6, "face"}}));
    // take() drains the messages from storing the frame, so takeOfType below sees only what the
    // updates sent.
    take();
    vexa::test::LogCapture log;
    // One car vector holds a single entry, so id 1 gets "red" and id 2 is skipped; the logged
    // sizes include that 1.
    EXPECT_TRUE(job->updateTracksCar(
        0, ids, crops,
        {{1, 2}, {"a:b:c", "a:b:c"}, {0.5f, 0.5f}, {false}, {"red", "red"}, {0.5f, 0.5f}, {false, false}}));
    // The plate score vector has one entry, so only id 3 gets "AB".
    EXPECT_TRUE(job->updateTracksLP(
        0, ids, crops, {{3, 4}, {"AB", "CD"}, {0.5f}, {false, false}, {"", ""}, {0.0f, 0.0f}, {false, false}}));
    // The last face vector has one entry, so only id 5 gets age 30 and id 6 keeps age 0.
    EXPECT_TRUE(job->updateTracksFace(
        0, ids, crops,
        {{5, 6}, {30.0f, 30.0f}, {0.5f, 0.5f}, {false, false}, {"f", "f"}, {0.5f, 0.5f}, {false, false}, {0.5f}}));
    EXPECT_EQ(object(1).color, "red");
    EXPECT_EQ(object(2).color, "");
    EXPECT_EQ(object(3).lpString, "AB");
    EXPECT_EQ(object(4).lpString, "");
    EXPECT_EQ(object(5).age, 30.0f);
    EXPECT_EQ(object(6).age, 0.0f);
    // One message each for ids 1, 3 and 5; the skipped ids send none.
    EXPECT_EQ(takeOfType("object").size(), 3u);
    EXPECT_TRUE(log.contains(
        "PplnWrapTrackObjectsClassify.updateTracksCar: UNEXPECTED result sizes differ  ids.size=2  sizes=2,2,2,2,2,1"));
    EXPECT_EQ(log.countContaining("UNEXPECTED result sizes differ"), 3u);

    // Person scores shorter than the frame's ids: that person is skipped.
    ASSERT_TRUE(frame(10, {{7, "person"}, {8, "person"}}));
    take();
    // The single score covers only the first of the ids {7, 8}.
    EXPECT_TRUE(job->updateTracksPerson(10, ids, crops, {0.9f}, {7, 8}));
    EXPECT_EQ(object(7).targetScore, 0.9f);
    // -0.1 is the value a person that was never scored keeps.
    EXPECT_EQ(object(8).targetScore, -0.1f);
}

// An update meets a result id the store lacks: entries before it are still applied and announced,
// then the call returns false.
TEST_F(ResultLists, AnIdNotInTheStoreStopsAfterTheEarlierOnes) {
    ASSERT_TRUE(frame(0, {{1, "car"}, {2, "face"}, {3, "person"}}));
    take();
    vexa::test::LogCapture log;
    // Id 1 is applied and announced, then id 9 is not found.
    EXPECT_FALSE(job->updateTracksCar(
        0, ids, crops, {{1, 9}, {"", ""}, {0.0f, 0.0f}, {false, false}, {"red", "red"}, {0.5f, 0.5f}, {false, false}}));
    EXPECT_EQ(object(1).color, "red");
    EXPECT_EQ(takeOfType("object").size(), 1u);
    EXPECT_FALSE(job->updateTracksLP(0, ids, crops, {{9}, {"AB"}, {0.5f}, {false}, {""}, {0.0f}, {false}}));
    EXPECT_FALSE(job->updateTracksFace(0, ids, crops, {{9}, {1.0f}, {0.5f}, {false}, {""}, {0.0f}, {false}, {0.0f}}));
    // Person scores are three long, but the person id list holds only the unknown 9.
    EXPECT_FALSE(job->updateTracksPerson(0, ids, crops, {0.5f, 0.5f, 0.5f}, {9}));
    // The lines name the id the store lacks.
    for (const char* text :
         {"updateTracksCar: NOT FOUND carID  id=9", "updateTracksLP: NOT FOUND lpID  id=9",
          "updateTracksFace: NOT FOUND faceID  id=9", "updateTracksPerson: NOT FOUND personID  id=9"}) {
        // The log line must end with the prefixed text, so nothing may follow "id=9".
        EXPECT_TRUE(log.hasLineEndingWith(std::string("PplnWrapTrackObjectsClassify.") + text)) << text;
    }
    // An empty plate-reading answer is not looked at.
    EXPECT_TRUE(job->updateTracksLP(0, ids, crops, {{9}, {}, {}, {}, {}, {}, {}}));
}
