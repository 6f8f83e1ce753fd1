// Track update rules: creation, better views, expiry, message order.
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "tests/detect_analyze/DetectAnalyzeFixture.h"
#include "tests/support/LogCapture.h"

using namespace da_test;

namespace {

// NaN compares false with any number, so a NaN score fails every higher-than test below.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
// A new or improved track sends its object message before the frame's own message; otherwise the
// frame message comes alone.
const std::vector<std::string> kObjectThenFrame = {"object", "frame"};
const std::vector<std::string> kFrameOnly = {"frame"};

using Updates = DetectAnalyzeTest;

// Defaults fix the text, box, region and scores, so each test varies only what it checks.
Frame onePlate(std::int32_t id, float stringScore, const std::string& text = "ABC123", Box box = {1, 2, 3, 4},
               float regionScore = 0.5f, const std::string& region = "us", float det = 0.5f) {
    Frame f;
    addPlate(f.lp, id, det, box, text, stringScore, region, regionScore);
    return f;
}

// Vehicle defaults: colour red at 0.5 and a 50 by 50 box, with the detection score held at 0.5.
Frame oneVehicle(std::int32_t id, const std::string& label, const std::string& makeModel, float makeModelScore,
                 const std::string& color = "red", float colorScore = 0.5f, Box box = {0, 0, 50, 50}) {
    Frame f;
    addVehicle(f.vehicle, id, 0.5f, box, label, makeModel, makeModelScore, color, colorScore);
    return f;
}

Frame onePerson(std::int32_t id, float det, Box box) {
    Frame f;
    addPerson(f.person, id, det, box);
    return f;
}

// The default box is 10 by 10 at the origin.
Frame oneFace(std::int32_t id, float det, Box box = {0, 0, 10, 10}) {
    Frame f;
    addPerson(f.face, id, det, box);
    return f;
}

}  // namespace

TEST_F(Updates, FrameWithoutDetectionsHasNoObjectsKey) {
    vexa::test::LogCapture log;
    // Test timestamps are in microseconds, as the three-second expiry test shows with 3000000.
    ASSERT_TRUE(update(40000, Frame{}));
    const auto messages = take();
    ASSERT_EQ(messages.size(), 1u);
    // A frame with no detections carries only its timestamp, with no objects key.
    EXPECT_EQ(messages[0], (json{{"msgtype", "frame"}, {"requestid", kRequestID}, {"frame", {{"timestamp", 40000}}}}));
    EXPECT_TRUE(log.contains("PplnWrapDetectAnalyze.updateTracksAll: ZERO totalObjects"));
}

// Creation needs a string score strictly above 0.1. 0.1 itself is refused, while the next float
// above it is accepted. Zero and NaN are refused.
TEST_F(Updates, PlateTrackOnlyAboveStringScorePointOne) {
    const struct {
        float stringScore;
        bool created;
    } cases[] = {
        {0.1f, false}, {std::nextafter(0.1f, 1.0f), true}, {0.0f, false}, {kNaN, false}, {0.9f, true},
    };
    for (const auto& c : cases) {
        // Tracks are cleared and messages drained, so each case starts with nothing pending.
        job->_tracksLP.clear();
        take();
        ASSERT_TRUE(update(0, onePlate(1, c.stringScore)));
        const auto messages = take();
        ASSERT_EQ(typesOf(messages), c.created ? kObjectThenFrame : kFrameOnly) << c.stringScore;
        const json& objects = payloadOf(messages.back()).at("objects");
        if (!c.created) {
            // Detections without tracks leave an empty list, not a missing one.
            EXPECT_EQ(objects, json::array());
            EXPECT_TRUE(job->_tracksLP.empty());
            continue;
        }
        const json& object = payloadOf(messages[0]);
        // Each entry in the frame's list holds the track's uid and the detection's box.
        EXPECT_EQ(objects, json::array({{{"objectid", object.at("objectid")}, {"box", boxToString({1, 2, 3, 4})}}}));
        EXPECT_EQ(object.at("attributes").at("stringscore").get<double>(), static_cast<double>(c.stringScore));
    }
}

TEST_F(Updates, PlateRefusedOnceIsCreatedByALaterBetterReading) {
    vexa::test::LogCapture log;
    // The refusal is logged with the score, and the plate id stays free to be created later.
    ASSERT_TRUE(update(0, onePlate(1, 0.1f)));
    EXPECT_TRUE(
        log.contains("PplnWrapDetectAnalyze.updateTracksLP: index=0  DO NOT CREATE lp id=1  for stringScore=0.1"));
    ASSERT_TRUE(update(1000, onePlate(1, 0.2f)));
    const auto messages = take();
    // The first frame is sent alone. The second update creates the track, so its object message
    // comes before its frame.
    ASSERT_EQ(typesOf(messages), (std::vector<std::string>{"frame", "object", "frame"}));
    // The track starts at the reading that created it, not at the refused one.
    EXPECT_EQ(payloadOf(messages[1]).at("firstframetimestamp"), 1000);
}

TEST_F(Updates, KnownPlateImprovesOnlyOnAHigherStringScore) {
    ASSERT_TRUE(update(0, onePlate(1, 0.5f, "ABC123", {1, 2, 3, 4}, 0.5f, "us", 0.5f)));
    const std::string uid = job->_tracksLP.at(1)->uid;
    take();

    // Equal string score: silent, yet region and detection score still rise.
    ASSERT_TRUE(update(1000, onePlate(1, 0.5f, "XYZ999", {9, 9, 9, 9}, 0.8f, "eu", 0.7f)));
    EXPECT_EQ(typesOf(take()), kFrameOnly);
    // A shared pointer to the stored track, so the checks below also see what later updates
    // change.
    const auto plate = job->_tracksLP.at(1);
    EXPECT_EQ(plate->region, "eu");
    EXPECT_EQ(plate->regionScore, 0.8f);
    EXPECT_EQ(plate->detectionScore, 0.7f);
    // The text stays ABC123 because an equal string score is not higher.
    EXPECT_EQ(plate->string, "ABC123");
    EXPECT_EQ(plate->lastFrameTimestamp, 1000);

    // Lower region score and detection score keep the stored ones.
    ASSERT_TRUE(update(2000, onePlate(1, 0.6f, "ABC128", {5, 6, 7, 8}, 0.1f, "xx", 0.1f)));
    // The higher string score brings in the new text, box and best timestamp. Region and detection
    // score stay at 0.8 and 0.7, since 0.1 is lower than both.
    auto messages = take();
    ASSERT_EQ(typesOf(messages), kObjectThenFrame);
    EXPECT_EQ(payloadOf(messages[0]), (json{{"objectid", uid},
                                            {"objecttype", "licenseplate"},
                                            {"firstframetimestamp", 0},
                                            {"lastframetimestamp", 2000},
                                            {"bestframetimestamp", 2000},
                                            {"detectionscore", static_cast<double>(0.7f)},
                                            {"boxatbestframe", boxToString({5, 6, 7, 8})},
                                            {"attributes",
                                             {{"region", "eu"},
                                              {"regionscore", static_cast<double>(0.8f)},
                                              {"string", "ABC128"},
                                              {"stringscore", static_cast<double>(0.6f)}}}}));
    // The stored best string score follows the accepted reading, though the payload never shows
    // it.
    EXPECT_EQ(plate->bestStringScore, 0.6f);
}

TEST_F(Updates, NonCarVehicleIsReportedButNeverImproved) {
    vexa::test::LogCapture log;
    // A truck is created and reported, and logged as non-car.
    ASSERT_TRUE(update(0, oneVehicle(2, "truck", "truck:A:B", 0.2f, "red", 0.2f)));
    EXPECT_EQ(typesOf(take()), kObjectThenFrame);
    EXPECT_TRUE(log.contains("PplnWrapDetectAnalyze.updateTracksAll: trackedVehicle non-car index=0  label=truck"));

    // The later car reading has higher scores, yet only the last-seen time moves. The label stays
    // truck, and the frame still lists the track.
    ASSERT_TRUE(update(1000, oneVehicle(2, "car", "car:C:D", 0.9f, "blue", 0.9f)));
    const auto messages = take();
    ASSERT_EQ(typesOf(messages), kFrameOnly);
    EXPECT_EQ(payloadOf(messages[0]).at("objects").size(), 1u);
    const auto vehicle = job->_tracksVehicle.at(2);
    EXPECT_EQ(vehicle->label, "truck");
    EXPECT_EQ(vehicle->makeModel, "truck:A:B");
    EXPECT_EQ(vehicle->color, "red");
    EXPECT_EQ(vehicle->bestFrameTimestamp, 0);
    EXPECT_EQ(vehicle->lastFrameTimestamp, 1000);
}

// For a car, a make-model text that differs from the stored one is a new view at any score, as C:D
// at 0.3 after A:B at 0.9 shows. The same text needs a strictly higher score: after A:B at 0.2,
// 0.25 is accepted, while 0.1 and a repeated 0.9 are refused.
TEST_F(Updates, CarMakeModelFlipsAreNewViewsWhateverTheirScore) {
    const struct {
        const char* makeModel;
        float score;
        bool announced;
    } steps[] = {
        {"car:A:B", 0.9f, true},                             // creation
        {"car:A:B", 0.9f, false},                            // nothing new
        {"car:C:D", 0.3f, true},                             // other text, lower score
        {"car:A:B", 0.2f, true},  {"car:A:B", 0.25f, true},  // same text, higher score
        {"car:A:B", 0.1f, false},
    };
    std::int64_t t = 0;
    float expectedScore = 0.0f;
    std::string expectedText;
    for (const auto& s : steps) {
        t += 1000;
        // The box width equals the timestamp, so each step's box is distinct. The empty colour
        // with score 0 keeps colour out of the outcome.
        ASSERT_TRUE(update(t, oneVehicle(2, "car", s.makeModel, s.score, "", 0.0f, {0, 0, static_cast<float>(t), 5})));
        const auto messages = take();
        ASSERT_EQ(typesOf(messages), s.announced ? kObjectThenFrame : kFrameOnly) << s.makeModel << " " << s.score;
        if (s.announced) {
            expectedScore = s.score;
            expectedText = s.makeModel;
            const json& object = payloadOf(messages[0]);
            EXPECT_EQ(object.at("bestframetimestamp"), t);
            EXPECT_EQ(object.at("boxatbestframe"), boxToString({0, 0, static_cast<float>(t), 5}));
            EXPECT_EQ(object.at("attributes").at("makescore").get<double>(), static_cast<double>(s.score));
        }
        // The expected values carry over from the last announced step.
        EXPECT_EQ(job->_tracksVehicle.at(2)->makeModelScore, expectedScore);
        EXPECT_EQ(job->_tracksVehicle.at(2)->makeModel, expectedText);
    }
}

// The colour rises from 0.4 to 0.6 with no message, because the make-model score only fell. Green
// at 0.5 is lower and is kept out.
TEST_F(Updates, ColourImprovementAloneSendsNothingAndShowsInTheNextMessage) {
    ASSERT_TRUE(update(0, oneVehicle(2, "car", "car:A:B", 0.9f, "red", 0.4f)));
    take();
    ASSERT_TRUE(update(1000, oneVehicle(2, "car", "car:A:B", 0.5f, "blue", 0.6f)));
    EXPECT_EQ(typesOf(take()), kFrameOnly);
    ASSERT_TRUE(update(2000, oneVehicle(2, "car", "car:A:B", 0.5f, "green", 0.5f)));  // lower: kept
    take();
    job->expireAndClose(0, true);
    const auto messages = take();
    ASSERT_EQ(messages.size(), 1u);
    const json& attributes = payloadOf(messages[0]).at("attributes");
    EXPECT_EQ(attributes.at("color"), "blue");
    EXPECT_EQ(attributes.at("colorscore").get<double>(), static_cast<double>(0.6f));
    // The colour change does not move the best view; it stays at time 0.
    EXPECT_EQ(payloadOf(messages[0]).at("bestframetimestamp"), 0);
}

TEST_F(Updates, PersonTakesAViewOnAHigherScoreOrAlmostAsGoodLargerBox) {
    // Premise of the double-precision case: a float product would refuse it.
    const float best = 0.500000179f;
    const float nearly = 0.475000173f;
    // These two asserts guard the test's premise, so the case using them checks the double
    // comparison and not a float one.
    ASSERT_TRUE(static_cast<double>(nearly) > static_cast<double>(best) * 0.95);
    ASSERT_FALSE(nearly > best * 0.95f);

    // A higher score takes the view. Otherwise the score must exceed 0.95 of the best and the area
    // must be strictly larger, with areas truncated to whole numbers. With best 0.8: 0.768 passes,
    // while 0.76 equals 0.95 x 0.8 and fails. Against the first box's area of 100, 10.9 x 10.05 =
    // 109.545 counts as 109 and wins. 10.05 x 9.99 = 100.3995 counts as 100 and loses. The stored
    // detection score rises only on a higher score.
    const struct {
        float first;
        float score;
        Box box;
        bool view;
        float detectionScore;  // stored afterwards
    } cases[] = {
        {0.8f, 0.9f, {0, 0, 5, 5}, true, 0.9f},      // higher score, smaller box
        {0.8f, 0.768f, {0, 0, 11, 10}, true, 0.8f},  // 0.96 of the best, larger box
        {0.8f, 0.76f, {0, 0, 20, 20}, false, 0.8f},  // not above 0.95 of the best
        {0.8f, 0.79f, {0, 0, 5, 20}, false, 0.8f},   // equal area
        {0.8f, 0.8f, {0, 0, 5, 5}, false, 0.8f},     // equal score, smaller box
        {0.8f, kNaN, {0, 0, 20, 20}, false, 0.8f},
        {best, nearly, {0, 0, 11, 10}, true, best},
        {0.8f, 0.79f, {0, 0, 10.9f, 10.05f}, true, 0.8f},   // 109.545 truncates to 109 > 100
        {0.8f, 0.79f, {0, 0, 10.05f, 9.99f}, false, 0.8f},  // 100.3995 truncates to 100
    };
    for (const auto& c : cases) {
        // Each case starts a new track with a 10 by 10 box, so its area at the best frame is 100.
        job->_tracksPerson.clear();
        ASSERT_TRUE(update(0, onePerson(5, c.first, {1, 1, 10, 10})));
        take();
        ASSERT_TRUE(update(1000, onePerson(5, c.score, c.box)));
        const auto messages = take();
        const auto person = job->_tracksPerson.at(5);
        EXPECT_EQ(typesOf(messages), c.view ? kObjectThenFrame : kFrameOnly) << c.score << " " << boxToString(c.box);
        EXPECT_EQ(person->detectionScore, c.detectionScore) << c.score;
        EXPECT_EQ(person->bestFrameTimestamp, c.view ? 1000 : 0) << c.score;
        EXPECT_EQ(person->areaAtBestFrame, c.view ? boxArea(c.box) : 100) << c.score;
        // The box of the best view stays the first one.
        EXPECT_EQ(person->boxAtBestFrame, (Box{1, 1, 10, 10}));
        if (c.view) {
            EXPECT_EQ(payloadOf(messages[0]).at("boxatbestframe"), boxToString({1, 1, 10, 10}));
        }
    }
}

TEST_F(Updates, FaceTakesAViewOnlyOnAHigherScoreAndKeepsItsFirstBox) {
    ASSERT_TRUE(update(0, oneFace(9, 0.5f, {1, 1, 4, 4})));
    // The Mat copy keeps the first crop's data pointer, to show later that the crop was not
    // replaced.
    const kvo::Mat firstCrop = job->_tracksFace.at(9)->cropAtBestFrame;
    take();
    // Equal, lower and NaN scores are all refused for faces. Faces have no area rule, even though
    // these boxes are larger.
    for (float score : {0.5f, 0.4f, kNaN}) {
        ASSERT_TRUE(update(1000, oneFace(9, score, {2, 2, 8, 8})));
        EXPECT_EQ(typesOf(take()), kFrameOnly) << score;
    }
    EXPECT_EQ(job->_tracksFace.at(9)->cropAtBestFrame.data(), firstCrop.data());

    Frame better = oneFace(9, 0.6f, {3, 3, 9, 9});
    ASSERT_TRUE(update(2000, better));
    const auto messages = take();
    ASSERT_EQ(typesOf(messages), kObjectThenFrame);
    const auto face = job->_tracksFace.at(9);
    EXPECT_EQ(face->detectionScore, 0.6f);
    EXPECT_EQ(face->bestFrameTimestamp, 2000);
    // The stored crop shares its pixel data with the detection's crop.
    EXPECT_EQ(face->cropAtBestFrame.data(), better.face.trackCrops[0].data());
    // The best box stays the one from the first reading, as it does for persons.
    EXPECT_EQ(payloadOf(messages[0]).at("boxatbestframe"), boxToString({1, 1, 4, 4}));
    // The frame entry carries the detection's own box.
    EXPECT_EQ(payloadOf(messages[1]).at("objects")[0].at("box"), boxToString({3, 3, 9, 9}));
}

TEST_F(Updates, AStoredNaNScoreLosesToTheNextNumber) {
    Frame first;
    // Every detection and region score stored here is NaN, while the string score is 0.5.
    addPlate(first.lp, 1, kNaN, {0, 0, 4, 4}, "ABC123", 0.5f, "us", kNaN);
    addPerson(first.person, 5, kNaN);
    addPerson(first.face, 9, kNaN);
    ASSERT_TRUE(update(0, first));
    take();

    Frame next;
    addPlate(next.lp, 1, 0.3f, {0, 0, 4, 4}, "ABC123", 0.5f, "eu", 0.3f);
    addPerson(next.person, 5, 0.3f);
    addPerson(next.face, 9, 0.3f);
    ASSERT_TRUE(update(1000, next));
    // Person and face take the view; the plate's string score did not rise.
    EXPECT_EQ(typesOf(take()), (std::vector<std::string>{"object", "object", "frame"}));
    EXPECT_EQ(job->_tracksLP.at(1)->detectionScore, 0.3f);
    // The plate's string score is equal, so no view is taken, yet its NaN detection and region
    // scores still give way to 0.3 and "eu".
    EXPECT_EQ(job->_tracksLP.at(1)->region, "eu");
    EXPECT_EQ(job->_tracksPerson.at(5)->detectionScore, 0.3f);
    EXPECT_EQ(job->_tracksFace.at(9)->detectionScore, 0.3f);
}

TEST_F(Updates, TrackExpiresOnlyWhenUnseenForMoreThanThreeSeconds) {
    const std::int64_t t0 = 1000;
    // The face is last seen at t0.
    ASSERT_TRUE(update(t0, oneFace(9, 0.5f)));
    const std::string uid = job->_tracksFace.at(9)->uid;
    take();

    // Exactly three seconds unseen keeps the track; expiry is checked on each update, even one
    // with no detections.
    ASSERT_TRUE(update(t0 + 3000000, Frame{}));
    EXPECT_EQ(typesOf(take()), kFrameOnly);
    ASSERT_EQ(job->_tracksFace.size(), 1u);

    vexa::test::LogCapture log;
    ASSERT_TRUE(update(t0 + 3000001, Frame{}));
    const auto messages = take();
    // One microsecond more closes the track. It sends an object message with its last-seen time
    // and is removed.
    ASSERT_EQ(typesOf(messages), kObjectThenFrame);
    EXPECT_EQ(payloadOf(messages[0]).at("objectid"), uid);
    EXPECT_EQ(payloadOf(messages[0]).at("lastframetimestamp"), t0);
    EXPECT_TRUE(job->_tracksFace.empty());
    EXPECT_TRUE(log.has("info", "PplnWrapDetectAnalyze.expireAndClose: Face oneID=9"));

    // The same pipeline id later starts a new track.
    ASSERT_TRUE(update(t0 + 4000000, oneFace(9, 0.1f)));
    // The closed track's id is free again, and it gets a new uid.
    EXPECT_NE(job->_tracksFace.at(9)->uid, uid);
}

TEST_F(Updates, ExpiryNearTheEndOfTheTimestampRangeDoesNotOverflow) {
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    // Only 10 microseconds pass between the two updates, so the track must stay. The later time is
    // the int64 maximum, where the earlier time plus the three-second window would not fit.
    ASSERT_TRUE(update(max - 10, oneFace(9, 0.5f)));
    ASSERT_TRUE(update(max, Frame{}));
    EXPECT_EQ(job->_tracksFace.size(), 1u);
}

TEST_F(Updates, FrameSendsNewAndImprovedTracksThenExpiredOnesThenItself) {
    Frame before;
    addPerson(before.person, 5, 0.5f);
    addPerson(before.face, 9, 0.5f);
    ASSERT_TRUE(update(0, before));
    const std::string faceUid = job->_tracksFace.at(9)->uid;
    take();

    Frame f;
    addPlate(f.lp, 1, 0.9f, {0, 0, 4, 4}, "ABC123", 0.9f);
    addPlate(f.lp, 2, 0.9f, {0, 0, 4, 4}, "LOW", 0.05f);  // no track, no entry
    addVehicle(f.vehicle, 2, 0.9f, {0, 0, 50, 50});
    addPerson(f.person, 5, 0.9f);
    // At 3000001 the face from time 0 has been unseen for more than three seconds. The person's
    // score of 0.9 beats its 0.5, so it takes a new view.
    ASSERT_TRUE(update(3000001, f));
    const auto messages = take();
    // New plate, new vehicle, improved person, then the expired face, and last the frame itself.
    ASSERT_EQ(typesOf(messages), (std::vector<std::string>{"object", "object", "object", "object", "frame"}));
    const std::vector<std::string> objectIDs = {job->_tracksLP.at(1)->uid, job->_tracksVehicle.at(2)->uid,
                                                job->_tracksPerson.at(5)->uid, faceUid};
    for (std::size_t i = 0; i < objectIDs.size(); ++i) EXPECT_EQ(payloadOf(messages[i]).at("objectid"), objectIDs[i]);
    EXPECT_EQ(payloadOf(messages[1]).at("objecttype"), "car");
    EXPECT_EQ(payloadOf(messages[3]).at("objecttype"), "face");
    // The frame lists what was seen in it, the closed face not among them.
    const json& objects = payloadOf(messages[4]).at("objects");
    // Three entries: the low plate has no track and so no entry, and the face was not seen in this
    // frame.
    ASSERT_EQ(objects.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(objects[i].at("objectid"), objectIDs[i]);
}

// The flush closes plates, then vehicles, then persons, then faces, each by ascending id: 1 before
// 3, and -4 before 7, whatever the order they were added in.
TEST_F(Updates, FinalFlushClosesPlatesVehiclesPersonsFacesInIdOrder) {
    Frame f;
    addPlate(f.lp, 3, 0.9f, {0, 0, 4, 4}, "P3", 0.9f);
    addPlate(f.lp, 1, 0.9f, {0, 0, 4, 4}, "P1", 0.9f);
    addPerson(f.face, 1, 0.5f);
    addPerson(f.person, 7, 0.5f);
    addPerson(f.person, -4, 0.5f);
    addVehicle(f.vehicle, 1, 0.9f, {0, 0, 50, 50});
    ASSERT_TRUE(update(0, f));
    const std::vector<std::string> expected = {job->_tracksLP.at(1)->uid,      job->_tracksLP.at(3)->uid,
                                               job->_tracksVehicle.at(1)->uid, job->_tracksPerson.at(-4)->uid,
                                               job->_tracksPerson.at(7)->uid,  job->_tracksFace.at(1)->uid};
    // Id 1 in three classes: three tracks of their own.
    EXPECT_EQ(std::set<std::string>({expected[0], expected[2], expected[5]}).size(), 3u);
    take();

    vexa::test::LogCapture log;
    // The second argument asks to close every track; the call returns true.
    EXPECT_TRUE(job->expireAndClose(0, true));
    const auto messages = take();
    ASSERT_EQ(messages.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(messages[i].at("msgtype"), "object");
        EXPECT_EQ(payloadOf(messages[i]).at("objectid"), expected[i]) << i;
    }
    EXPECT_TRUE(job->_tracksLP.empty() && job->_tracksVehicle.empty() && job->_tracksPerson.empty() &&
                job->_tracksFace.empty());
    EXPECT_TRUE(log.has("info", "PplnWrapDetectAnalyze.expireAndClose: bFlushAll=1"));
    EXPECT_TRUE(log.has("info", "PplnWrapDetectAnalyze.expireAndClose: LPs oneID=3"));
    EXPECT_TRUE(log.has("info", "PplnWrapDetectAnalyze.expireAndClose: Person oneID=-4"));
}

// Any one list of different length refuses the whole frame. update returns false, sends no message
// and creates no track in any class, including those whose lists are whole, and the error is
// logged.
TEST_F(Updates, FrameWithListsOfUnequalLengthIsRefusedBeforeAnythingChanges) {
    const struct {
        const char* name;
        std::function<void(Frame&)> spoil;
    } cases[] = {
        {"plate regions short", [](Frame& f) { f.lp.regions.pop_back(); }},
        {"plate strings long", [](Frame& f) { f.lp.strings.push_back("X"); }},
        {"vehicle colour scores long", [](Frame& f) { f.vehicle.colorScores.push_back(0.5f); }},
        {"vehicle labels short", [](Frame& f) { f.vehicle.labels.clear(); }},
        {"person crops short", [](Frame& f) { f.person.trackCrops.clear(); }},
        {"face boxes long", [](Frame& f) { f.face.trackBoxes.push_back({}); }},
        {"face ids long", [](Frame& f) { f.face.trackIDs.push_back(3); }},
    };
    for (const auto& c : cases) {
        Frame f;
        addPlate(f.lp, 1, 0.9f, {0, 0, 4, 4}, "ABC123", 0.9f);
        addVehicle(f.vehicle, 2, 0.9f, {0, 0, 50, 50});
        addPerson(f.person, 5, 0.5f);
        addPerson(f.face, 9, 0.5f);
        c.spoil(f);
        vexa::test::LogCapture log;
        EXPECT_FALSE(update(0, f)) << c.name;
        EXPECT_TRUE(take().empty()) << c.name;
        EXPECT_TRUE(job->_tracksLP.empty() && job->_tracksVehicle.empty() && job->_tracksPerson.empty() &&
                    job->_tracksFace.empty())
            << c.name;
        EXPECT_TRUE(log.contains("PplnWrapDetectAnalyze.updateTracksAll: ERROR list sizes differ")) << c.name;
    }
}

// A job sends only the message types its request subscribed to. For a new face, subscribing only
// to object gives its object message and no frame message, and the reverse for frame.
TEST_F(Updates, FrameAndObjectMessagesFollowTheRequestsSubscriptions) {
    const struct {
        const char* subscribed;
        std::vector<std::string> received;
    } cases[] = {
        {"object", {"object"}},
        {"frame", {"frame"}},
    };
    for (const auto& c : cases) {
        auto subscribedRequest = std::make_shared<RequestInfo>("VideoDetectAnalyze", kKey, kRequestID, &hub);
        subscribedRequest->addSubscribed(c.subscribed, 1);
        TestJob subscribedJob(subscribedRequest);
        const Frame f = oneFace(9, 0.5f);
        // updateTracksAll is called directly with a 16 by 16 frame and the four detection lists of
        // the built frame.
        ASSERT_TRUE(subscribedJob.updateTracksAll(0, kvo::Mat(16, 16), f.lp, f.vehicle, f.person, f.face));
        EXPECT_EQ(typesOf(take()), c.received) << c.subscribed;
    }
}
