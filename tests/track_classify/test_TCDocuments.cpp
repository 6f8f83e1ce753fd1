// The "object" payload and the final output document built from the track store.
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/LogCapture.h"
#include "tests/track_classify/TrackClassifyFixture.h"

using namespace tc_test;

namespace {

// NaN and the infinities are fed into scores and coordinates to show they come out as JSON null or
// as clamped integers.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
// Bounds that out-of-range ages and box values are clamped to in the final document.
const std::int32_t kIntMax = std::numeric_limits<std::int32_t>::max();
const std::int32_t kIntMin = std::numeric_limits<std::int32_t>::min();

// Builds a track with detection score 0.75, timestamps 100 and 300 from the constructor, and best
// timestamp 200, the values common() and times() expect.
std::shared_ptr<TrackedObject> track(std::int32_t id, const std::string& label, const std::string& uid) {
    auto o = std::make_shared<TrackedObject>(id, label, 0.75f, 100, 300);
    o->uid = uid;
    o->bestFrameTimestamp = 200;
    return o;
}

// Fields every "object" payload carries whatever the label.
json common(const std::string& uid, const std::string& type) {
    return {{"objectid", uid},           {"objecttype", type},        {"firstframetimestamp", 100},
            {"lastframetimestamp", 300}, {"bestframetimestamp", 200}, {"detectionscore", 0.75}};
}

// Runs jsonifyForEventArchive on a fresh object and checks its bool, true for known labels. The
// filled JSON is returned even when the result is false.
json payload(const TrackedObject& o, bool known = true) {
    json out = json::object();
    EXPECT_EQ(PplnWrapTrackObjectsClassify::jsonifyForEventArchive(out, o), known);
    return out;
}

}  // namespace

// Attributes appear only when makeModel splits on ':' into at least three pieces. The second and
// third pieces are the make and the model and further pieces are ignored, so "car:Make:Model:x"
// gives "Make" and "Model".
TEST(ObjectPayload, CarAttributesNeedThreeMakeModelPieces) {
    const struct {
        const char* makeModel;
        bool attributes;
    } cases[] = {{"", false},
                 {"car", false},
                 {"car:Make", false},
                 {"car:Make:Model", true},
                 {"car:Make:Model:x", true},
                 {"car:Make:Model:x:y", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.makeModel);
        auto car = track(1, "car", "caruid");
        car->makeModel = c.makeModel;
        // The one makeModelScore is reported as both makescore and modelscore.
        car->makeModelScore = 0.5f;
        car->color = "red";
        // A NaN colour score is written as JSON null.
        car->colorScore = kNaN;
        json expected = common("caruid", "car");
        // With fewer than three pieces there is no "attributes" key at all, colour included.
        if (c.attributes) {
            expected["attributes"] = {{"make", "Make"},    {"model", "Model"}, {"makescore", 0.5},
                                      {"modelscore", 0.5}, {"color", "red"},   {"colorscore", nullptr}};
        }
        EXPECT_EQ(payload(*car), expected);
    }
}

// Face attributes always carry the overall score. Age appears only when ageScore passes its
// threshold and gender only when genderScore does: 0.02 passes, 0.01 does not, and a NaN gender
// score leaves gender out.
TEST(ObjectPayload, FaceReportsAgeAndGenderAboveTheirThreshold) {
    const struct {
        float ageScore;
        float genderScore;
        json attributes;
    } cases[] = {
        {0.5f, 0.25f, {{"score", 0.5}, {"age", 34.7f}, {"agescore", 0.5}, {"gender", "f"}, {"genderscore", 0.25}}},
        {0.01f, 0.01f, {{"score", 0.5}}},
        {0.02f, kNaN, {{"score", 0.5}, {"age", 34.7f}, {"agescore", static_cast<double>(0.02f)}}},
    };
    for (const auto& c : cases) {
        auto face = track(1, "face", "faceuid");
        face->faceOverallScore = 0.5f;
        face->age = 34.7f;
        face->ageScore = c.ageScore;
        face->gender = "f";
        face->genderScore = c.genderScore;
        json expected = common("faceuid", "face");
        expected["attributes"] = c.attributes;
        EXPECT_EQ(payload(*face), expected) << c.ageScore;
    }
}

// A one-character state leaves out every plate attribute, the string included. With "CA", region,
// region score, string and string score appear, and the infinite string score is written as null.
TEST(ObjectPayload, PlateNeedsAStateOfTwoCharacters) {
    auto plate = track(1, "licenseplate", "plateuid");
    plate->lpString = "AB12";
    plate->lpStringScore = kInf;
    plate->lpState = "C";
    plate->lpStateScore = 0.5f;
    EXPECT_EQ(payload(*plate), common("plateuid", "licenseplate"));
    plate->lpState = "CA";
    json expected = common("plateuid", "licenseplate");
    expected["attributes"] = {{"region", "CA"}, {"regionscore", 0.5}, {"string", "AB12"}, {"stringscore", nullptr}};
    EXPECT_EQ(payload(*plate), expected);
}

// A person gets only the common fields and returns true. "bus" returns false and logs its label,
// but still gets the common fields: a NaN detection score becomes null, and there are no
// attributes despite a three-piece makeModel.
TEST(ObjectPayload, PersonHasNoAttributesAndOtherLabelsFail) {
    EXPECT_EQ(payload(*track(1, "person", "p")), common("p", "person"));
    vexa::test::LogCapture log;
    auto bus = track(1, "bus", "b");
    bus->makeModel = "bus:Make:Model";
    bus->detectionScore = kNaN;
    json expected = common("b", "bus");
    expected["detectionscore"] = nullptr;
    EXPECT_EQ(payload(*bus, false), expected);
    EXPECT_TRUE(log.contains("PplnWrapTrackObjectsClassify.jsonifyForEventArchive: UNKNOWN label=bus"));
}

// Fills the job's track store and frame list directly, then builds the final document.
class FinalDocument : public TrackClassifyTest {
protected:
    // Starts from a non-empty string to show that buildOutputJson replaces the contents rather
    // than appending to them.
    std::string build() {
        std::string out = "previous";
        EXPECT_TRUE(job->buildOutputJson(out));
        return out;
    }
    // Keyed by the object's id; a second add with the same id replaces the first.
    void add(const std::shared_ptr<TrackedObject>& o) { job->_objectsByTrackID[o->id] = o; }
    // Copies each box into a new ObjectBox. Frames are appended in call order, which decides
    // between frames of one timestamp.
    void addFrame(std::int64_t t, const std::vector<ObjectBox>& boxes) {
        auto f = std::make_shared<TrackedFrame>();
        f->frameTimestamp = t;
        for (const ObjectBox& b : boxes) f->objectBoxes.push_back(std::make_shared<ObjectBox>(b));
        job->_trackedFrames.push_back(f);
    }
    // Fields every entry of "objects" carries, matching the values track() sets.
    static json times(std::int32_t id, const std::string& uid, const std::string& type) {
        return {{"id", id},
                {"uid", uid},
                {"type", type},
                {"firstFrameTimestamp", 100},
                {"bestFrameTimestamp", 200},
                {"lastFrameTimestamp", 300}};
    }
    // Each reported attribute is a name with its confidence.
    static json attribute(const json& name, const json& confidence) {
        return {{"name", name}, {"confidence", confidence}};
    }
};

// With no tracks and no frames, the "frames" key is absent. Comparing the exact string also fixes
// the key order and the compact format.
TEST_F(FinalDocument, EmptyJobHasNoFrames) { EXPECT_EQ(build(), R"({"audioRegions":[],"objects":[]})"); }

// Entries follow the store's id order. A plate is written just before the first vehicle that links
// it, with that vehicle's uid in "links"; a plate no vehicle links is left out.
TEST_F(FinalDocument, ListsEveryTrackButPlatesWhichFollowTheirVehicle) {
    // Scores must exceed these thresholds: a score equal to 0.25 is dropped.
    job->_thresholdMMCColor = 0.25f;
    job->_thresholdMMCMakeModel = 0.25f;
    job->_thresholdLPregion = 0.25f;

    auto plate = track(0, "licenseplate", "plate0");  // id 0 is a plate like any other
    plate->lpString = "AB12";
    plate->lpStringScore = 0.5f;
    plate->lpState = "CA";
    plate->lpStateScore = 0.5f;
    add(plate);
    add(track(1, "licenseplate", "lonelyplate"));
    auto car = track(2, "car", "car2");
    car->color = "red";
    car->colorScore = 0.25f;  // at the threshold: left out
    car->makeModel = "car:Make:Model:x";
    car->makeModelScore = 0.5f;
    car->lpAssocID = 0;
    add(car);
    auto bus = track(3, "bus", "bus3");
    bus->color = "blue";
    bus->colorScore = 0.5f;
    bus->makeModel = "bus:Make:Model";  // three pieces: no make or model
    bus->makeModelScore = 0.5f;
    bus->lpAssocID = 0;  // already written with the car
    // An infinite detection score is written as null.
    bus->detectionScore = kInf;
    add(bus);
    auto face = track(4, "face", "face4");
    face->age = 34.7f;
    face->ageScore = 0.5f;
    add(face);
    add(track(5, "person", "person5"));
    // Labels other than car and bus are still reported as type "vehicle", with the label kept in
    // the "type" attribute.
    auto other = track(6, "motorbike", "bike6");
    other->lpAssocID = 42;  // not in the store
    add(other);

    json plateEntry = times(0, "plate0", "licenseplate");
    // The bus also links plate 0, but only the car's uid is listed, because the plate is written
    // once, with the first vehicle.
    plateEntry["links"] = {"car2"};
    plateEntry["attributes"] = {{"string", attribute("AB12", 0.5)}, {"region", attribute("CA", 0.5)}};
    json carEntry = times(2, "car2", "vehicle");
    carEntry["detectionScore"] = 0.75;
    // The colour score 0.25 equals the threshold, so the car has no colour attribute.
    carEntry["attributes"] = {{"type", "car"}, {"make", attribute("Make", 0.5)}, {"model", attribute("Model", 0.5)}};
    json busEntry = times(3, "bus3", "vehicle");
    busEntry["detectionScore"] = nullptr;
    busEntry["attributes"] = {{"type", "bus"}, {"color", attribute("blue", 0.5)}};
    json faceEntry = times(4, "face4", "face");
    faceEntry["detectionScore"] = 0.75;
    // Age is written as the integer 34 from 34.7. Gender is present even though it was never read:
    // an empty name with the score -0.1.
    faceEntry["attributes"] = {{"age", attribute(34, 0.5)}, {"gender", attribute("", static_cast<double>(-0.1f))}};
    json personEntry = times(5, "person5", "person");
    personEntry["detectionScore"] = 0.75;
    json bikeEntry = times(6, "bike6", "vehicle");
    bikeEntry["detectionScore"] = 0.75;
    bikeEntry["attributes"] = {{"type", "motorbike"}};

    // Parsing compares structure, so key order inside an entry does not matter here, but array
    // order does.
    const json document = json::parse(build());
    EXPECT_EQ(document, (json{{"audioRegions", json::array()},
                              {"objects", {plateEntry, carEntry, busEntry, faceEntry, personEntry, bikeEntry}}}));
    // addedToOutput marks plate 0 as written; the unlinked plate 1 is never marked.
    EXPECT_TRUE(plate->addedToOutput);
    EXPECT_FALSE(job->_objectsByTrackID.at(1)->addedToOutput);
}

// Unlike the payload, the final document takes make and model only from exactly four pieces; three
// or five give neither. The score must also pass the fixture's threshold: 0.01 and NaN do not.
TEST_F(FinalDocument, MakeModelNeedsFourPiecesAndAScoreAboveTheThreshold) {
    const struct {
        const char* makeModel;
        float score;
        bool listed;
    } cases[] = {{"", 0.5f, false},
                 {"car", 0.5f, false},
                 {"car:Make", 0.5f, false},
                 {"car:Make:Model", 0.5f, false},
                 {"car:Make:Model:x", 0.5f, true},
                 {"car:Make:Model:x:y", 0.5f, false},
                 {"car:Make:Model:x", 0.01f, false},
                 {"car:Make:Model:x", kNaN, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.makeModel);
        job->_objectsByTrackID.clear();
        auto car = track(1, "car", "c");
        car->makeModel = c.makeModel;
        car->makeModelScore = c.score;
        add(car);
        // at() throws on a missing key, so every car entry must carry "attributes", which holds at
        // least its "type".
        const json attributes = json::parse(build()).at("objects").at(0).at("attributes");
        EXPECT_EQ(attributes.contains("make"), c.listed);
        EXPECT_EQ(attributes.contains("model"), c.listed);
    }
}

// Conversion truncates toward zero (34.7 to 34, -3.9 to -3), maps NaN to 0 and clamps infinities
// and out-of-range values to the int32 bounds. 2147483520 is the largest float below 2^31 and
// converts exactly.
TEST_F(FinalDocument, AgesAndBoxesConvertToIntegersForEveryFloat) {
    const struct {
        float value;
        std::int32_t integer;
    } cases[] = {{34.7f, 34},      {-3.9f, -3},     {kNaN, 0},        {kInf, kIntMax},
                 {-kInf, kIntMin}, {3e9f, kIntMax}, {-3e9f, kIntMin}, {2147483520.0f, 2147483520}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        job->_objectsByTrackID.clear();
        job->_trackedFrames.clear();
        auto face = track(1, "face", "f");
        face->age = c.value;
        add(face);
        // Width and height 0 put the right and bottom edges at x and y, so all four output numbers
        // are the one converted value.
        addFrame(7, {{1, {c.value, c.value, 0.0f, 0.0f}}});
        const json document = json::parse(build());
        EXPECT_EQ(document.at("objects").at(0).at("attributes").at("age").at("name"), c.integer);
        // Frames are keyed by the timestamp as a string, then by the track id as a string.
        EXPECT_EQ(document.at("frames").at("7").at("1"), (json{c.integer, c.integer, c.integer, c.integer}));
    }
}

// Boxes are written as x, y, x+width and y+height, each truncated: {1.9, 2.5, 10.4, 20.6} gives 1,
// 2, 12 (from 12.3) and 23 (from 23.1). Of two frames at timestamp 100 only the later one's boxes
// remain, and ids with no object entry are still listed.
TEST_F(FinalDocument, FramesListEveryBoxAndTheLaterFrameOfOneTimestamp) {
    add(track(1, "licenseplate", "p"));
    addFrame(-40, {{1, {1.9f, 2.5f, 10.4f, 20.6f}}});
    addFrame(100, {{1, {0, 0, 1, 1}}, {2, {0, 0, 1, 1}}});
    addFrame(100, {{3, {5, 6, 7, 8}}});
    const json document = json::parse(build());
    EXPECT_EQ(document.at("objects"), json::array());
    EXPECT_EQ(document.at("frames"), (json{{"-40", {{"1", {1, 2, 12, 23}}}}, {"100", {{"3", {5, 6, 12, 14}}}}}));
}

// Bytes that are not valid UTF-8 are each replaced by the three bytes EF BF BD, so dumping the
// JSON does not throw.
TEST_F(FinalDocument, TextsThatAreNotUtf8AreReplacedNotThrown) {
    auto plate = track(0, "licenseplate", "p");
    plate->lpString = "A\xff\xfe";
    plate->lpState = "C\xc3";
    plate->lpStateScore = 0.5f;
    add(plate);
    auto car = track(1, "car", "c");
    car->makeModel = "car:M\xff:X:y";
    car->makeModelScore = 0.5f;
    car->lpAssocID = 0;
    add(car);
    // Here out starts empty; the call must neither throw nor return false.
    std::string out;
    ASSERT_NO_THROW(EXPECT_TRUE(job->buildOutputJson(out)));
    const json document = json::parse(out);
    EXPECT_EQ(document.at("objects").at(0).at("attributes").at("string").at("name"), "A\xef\xbf\xbd\xef\xbf\xbd");
    // The plate is object 0 because it is written before its car. The make is the second piece,
    // "M\xff", with its bad byte replaced.
    EXPECT_EQ(document.at("objects").at(1).at("attributes").at("make").at("name"), "M\xef\xbf\xbd");

    // The "object" message of such a plate reaches the client too.
    job->_objectsByTrackID.clear();
    // Clears the store so that only track 9 is in it.
    ASSERT_TRUE(frame(0, {{9, "licenseplate"}}));
    take();
    // The plate update's "object" message goes through the same replacement before it is sent.
    ASSERT_TRUE(job->updateTracksLP(0, ids, crops, {{9}, {"\xff\xff"}, {0.5f}, {false}, {"C\xc3"}, {0.5f}, {false}}));
    const auto objects = takeOfType("object");
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0].at("attributes").at("string"), "\xef\xbf\xbd\xef\xbf\xbd");
}

// The output file VexaTemp.txt sits directly in the fixture's thumbnail folder.
TEST_F(FinalDocument, OutputPathIsInTheThumbnailFolder) {
    EXPECT_EQ(job->getOutFilePath(), folder.string() + "/VexaTemp.txt");
}
