// The "object" payload of each track kind.
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "jobs/detect_analyze/PplnWrapDetectAnalyze.h"
#include "tests/support/LogCapture.h"

using nlohmann::json;

namespace {

// Non-finite scores, used to show they come out as JSON null.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Builds a track of any kind with fixed times, score and box, so common() can give the keys these
// payloads share.
template <class Track>
std::shared_ptr<Track> track(const std::string& uid) {
    auto t = std::make_shared<Track>();
    t->trackID = 4;
    t->uid = uid;
    t->firstFrameTimestamp = 100;
    t->lastFrameTimestamp = 300;
    t->bestFrameTimestamp = 200;
    t->detectionScore = 0.75f;
    t->boxAtBestFrame = {1, 2, 3, 4};
    return t;
}

// The box prints as four six-decimal numbers in brackets. Because 0.75 is exact as a float, it
// compares equal to the double 0.75.
json common(const std::string& uid, const std::string& type) {
    return {{"objectid", uid},
            {"objecttype", type},
            {"firstframetimestamp", 100},
            {"lastframetimestamp", 300},
            {"bestframetimestamp", 200},
            {"detectionscore", 0.75},
            {"boxatbestframe", "[1.000000,2.000000,3.000000,4.000000]"}};
}

template <class Track>
json jsonify(const std::shared_ptr<Track>& t) {
    json payload = json::object();
    EXPECT_TRUE(PplnWrapDetectAnalyze::jsonifyForClient(payload, t));
    return payload;
}

}  // namespace

TEST(JsonifyForClient, PlateWithRegionTextAndLink) {
    auto plate = track<DATrackedObjectLP>("plateuid");
    plate->region = "us";
    plate->regionScore = 0.5f;
    plate->string = "ABC123";
    plate->stringScore = 0.25f;
    // This field is set only to show that the payload leaves it out.
    plate->bestStringScore = 0.125f;  // never reported
    plate->links = {{"vehicleuid", 0.9f}};
    json expected = common("plateuid", "licenseplate");
    expected["attributes"] = {{"region", "us"}, {"regionscore", 0.5}, {"string", "ABC123"}, {"stringscore", 0.25}};
    // Links appear as an array holding the linked uid; the weight is not sent.
    expected["links"] = {"vehicleuid"};
    EXPECT_EQ(jsonify(plate), expected);
}

// From the cases: a region of one character or none drops the whole attributes key, even when the
// text is good. A one-character text with a good region drops only string and stringscore.
TEST(JsonifyForClient, PlateAttributesNeedTwoCharacterRegionThenTwoCharacterText) {
    const struct {
        const char* region;
        const char* text;
        json attributes;  // null: no "attributes" key
    } cases[] = {
        {"us", "A", {{"region", "us"}, {"regionscore", 0.5}}},
        {"u", "ABC123", nullptr},
        {"", "", nullptr},
        {"eu", "AB", {{"region", "eu"}, {"regionscore", 0.5}, {"string", "AB"}, {"stringscore", 0.25}}},
    };
    for (const auto& c : cases) {
        auto plate = track<DATrackedObjectLP>("p");
        plate->region = c.region;
        plate->regionScore = 0.5f;
        plate->string = c.text;
        plate->stringScore = 0.25f;
        json expected = common("p", "licenseplate");
        if (!c.attributes.is_null()) expected["attributes"] = c.attributes;
        EXPECT_EQ(jsonify(plate), expected) << c.region << "/" << c.text;
    }
}

TEST(JsonifyForClient, VehicleMakeModelPiecesAndColour) {
    // From the cases: the make-model text is split on colons. The second and third pieces become
    // make and model, the first is skipped, and any later piece is ignored. "::" gives empty make
    // and model. A text with no colon, such as "Toyota", fills both. An empty or one-character
    // text drops the whole attributes key, colour included. Colours "r" and "" add no colour keys.
    const struct {
        const char* makeModel;
        const char* color;
        json attributes;  // null: no "attributes" key
    } cases[] = {
        {"x:y:z",
         "red",
         {{"make", "y"},
          {"model", "z"},
          {"makescore", 0.5},
          {"modelscore", 0.5},
          {"color", "red"},
          {"colorscore", 0.25}}},
        {"car:Make:Model:extra", "r", {{"make", "Make"}, {"model", "Model"}, {"makescore", 0.5}, {"modelscore", 0.5}}},
        {"::", "", {{"make", ""}, {"model", ""}, {"makescore", 0.5}, {"modelscore", 0.5}}},
        {"Toyota",
         "blue",
         {{"make", "Toyota"},
          {"model", "Toyota"},
          {"makescore", 0.5},
          {"modelscore", 0.5},
          {"color", "blue"},
          {"colorscore", 0.25}}},
        {"", "red", nullptr},
        {"x", "red", nullptr},
    };
    for (const auto& c : cases) {
        auto vehicle = track<DATrackedObjectVehicle>("v");
        vehicle->label = "truck";
        vehicle->makeModel = c.makeModel;
        vehicle->makeModelScore = 0.5f;
        vehicle->color = c.color;
        vehicle->colorScore = 0.25f;
        json expected = common("v", "truck");
        if (!c.attributes.is_null()) expected["attributes"] = c.attributes;
        EXPECT_EQ(jsonify(vehicle), expected) << c.makeModel;
    }
}

// "Make:Model" splits into two pieces, so the error log names the piece count 2. The payload
// itself is not checked here.
TEST(JsonifyForClient, MakeModelWithoutPiecesLogsItsPieceCount) {
    vexa::test::LogCapture log;
    auto vehicle = track<DATrackedObjectVehicle>("v");
    vehicle->makeModel = "Make:Model";
    jsonify(vehicle);
    EXPECT_TRUE(log.has("error",
                        "PplnWrapDetectAnalyze.jsonifyForClient: trackedVehicle->makeModel.stringSplit to "
                        "mmPieces.size=2"));
}

// Person and face payloads equal common() exactly, so neither areaAtBestFrame nor links is
// reported for them.
TEST(JsonifyForClient, PersonAndFaceHaveCommonKeysOnly) {
    auto person = track<DATrackedObjectPerson>("pp");
    person->areaAtBestFrame = 12;
    person->links = {{"x", 1.0f}};
    auto face = track<DATrackedObjectFace>("ff");
    face->links = {{"x", 1.0f}};
    EXPECT_EQ(jsonify(person), common("pp", "person"));
    EXPECT_EQ(jsonify(face), common("ff", "face"));
}

// Only the uid with the largest weight is reported. On equal weights the uid that sorts first
// wins: "a" before "b". An empty map leaves out the links key.
TEST(JsonifyForClient, StrongestLinkWinsAndTheSmallerUidOnATie) {
    const struct {
        std::map<std::string, float> links;
        json expected;  // null: no "links" key
    } cases[] = {
        {{{"a", 0.9f}, {"b", 1.8f}}, {"b"}},
        {{{"a", 1.8f}, {"b", 0.9f}}, {"a"}},
        {{{"b", 0.9f}, {"a", 0.9f}}, {"a"}},
        {{}, nullptr},
    };
    for (const auto& c : cases) {
        auto vehicle = track<DATrackedObjectVehicle>("v");
        vehicle->links = c.links;
        const json payload = jsonify(vehicle);
        if (c.expected.is_null()) {
            EXPECT_FALSE(payload.contains("links"));
        } else {
            EXPECT_EQ(payload.at("links"), c.expected);
        }
    }
}

// 0.9f widened to double is not the double 0.9, which shows the score is widened rather than
// rounded to its decimal form. Infinite and NaN scores become null.
TEST(JsonifyForClient, ScoresAreWidenedFloatsAndNullWhenNotFinite) {
    auto plate = track<DATrackedObjectLP>("p");
    plate->detectionScore = 0.9f;
    plate->region = "us";
    plate->regionScore = kInf;
    plate->string = "AB";
    plate->stringScore = kNaN;
    const json payload = jsonify(plate);
    EXPECT_EQ(payload.at("detectionscore").get<double>(), static_cast<double>(0.9f));
    EXPECT_NE(payload.at("detectionscore").get<double>(), 0.9);
    EXPECT_TRUE(payload.at("attributes").at("regionscore").is_null());
    EXPECT_TRUE(payload.at("attributes").at("stringscore").is_null());

    auto vehicle = track<DATrackedObjectVehicle>("v");
    // Negative infinity is not finite either, so even the common detectionscore key turns null.
    vehicle->detectionScore = -kInf;
    vehicle->makeModel = "a:b:c";
    vehicle->makeModelScore = kNaN;
    vehicle->color = "red";
    vehicle->colorScore = kNaN;
    const json v = jsonify(vehicle);
    EXPECT_TRUE(v.at("detectionscore").is_null());
    for (const char* key : {"makescore", "modelscore", "colorscore"})
        EXPECT_TRUE(v.at("attributes").at(key).is_null()) << key;

    auto face = track<DATrackedObjectFace>("f");
    face->detectionScore = kNaN;
    EXPECT_TRUE(jsonify(face).at("detectionscore").is_null());
}
