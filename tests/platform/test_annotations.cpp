// The annotation file format and the scene descriptions the sample tool reads.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kvo/annotations/Annotations.hpp"
#include "kvo/core/Exception.hpp"
#include "tools/sample/Sample.hpp"
#include "tools/sample/Scene.hpp"

using kvo::annotations::Annotations;
using kvo::annotations::ObjectClass;
using ::testing::HasSubstr;

namespace {

std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const kvo::Exception& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace

TEST(Annotations, TheBundledSceneRoundTripsThroughTheFileFormat) {
    const vexa::sample::Scene scene =
        vexa::sample::loadScene(std::string(VEXA_SOURCE_DIR) + "/samples/street.scene.json");
    const Annotations written = vexa::sample::annotate(scene);
    const Annotations read = kvo::annotations::parse(kvo::annotations::format(written), "text");
    EXPECT_EQ(read, written);

    // The sample meant to exercise the job: every class, a plate whose first
    // readings are too weak for a track, and a car that leaves more than 3 s
    // before the end, so its track expires.
    std::set<ObjectClass> classes;
    bool weakPlate = false;
    std::int64_t lastCar = -1;
    for (const auto& [index, detections] : written.frames) {
        for (const auto& d : detections) {
            classes.insert(d.objectClass);
            weakPlate = weakPlate || (d.objectClass == ObjectClass::Plate && d.stringScore <= 0.1f);
            if (d.objectClass == ObjectClass::Vehicle && d.trackId == 1) lastCar = index;
        }
    }
    EXPECT_EQ(classes.size(), 4u);
    EXPECT_TRUE(weakPlate);
    ASSERT_GE(lastCar, 0);
    EXPECT_GT(static_cast<double>(scene.frames - 1 - lastCar) / scene.fps, 3.0);
}

TEST(Annotations, SaveWritesAFileThatLoadReads) {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("vexa_annotations_" + std::to_string(::getpid()) + ".json"))
            .string();
    Annotations a;
    a.fps = 29.97;
    a.frameCount = 3;
    kvo::annotations::Detection plate;
    plate.objectClass = ObjectClass::Plate;
    plate.trackId = 4;
    plate.box = {1.5f, 2, 30, 10};
    plate.score = 0.3f;
    plate.plateString = "AB 12\"3";
    plate.region = "us-ca";
    a.frames[2] = {plate};
    a.frames[0] = {};
    kvo::annotations::save(path, a);
    EXPECT_EQ(kvo::annotations::load(path), a);
    std::filesystem::remove(path);
    EXPECT_THAT(errorOf([&] { kvo::annotations::load(path); }), HasSubstr("cannot read the annotations '" + path));
}

TEST(Annotations, MalformedFilesAreRefusedWithThePlaceOfTheFault) {
    const auto doc = [](const std::string& object) {
        return R"({"fps": 25, "frameCount": 10, "frames": [{"index": 3, "objects": [)" + object + "]}]}";
    };
    const std::string at = "f: frames[0] (index 3) objects[0] ";
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"{", "f: not JSON"},
        {R"({"fps": 25, "frameCount": 10})", "f: lacks 'frames'"},
        {R"({"fps": 0, "frameCount": 10, "frames": []})", "f: 'fps' is not positive"},
        {R"({"fps": 25, "frameCount": 10, "frames": [], "extra": 1})", "f: has the unknown key 'extra'"},
        {R"({"fps": 25, "frameCount": 10, "frames": [{"index": 10, "objects": []}]})",
         "f: frames[0] has an 'index' outside"},
        {R"({"fps": 25, "frameCount": 10, "frames": [{"index": 1, "objects": []}, {"index": 1, "objects": []}]})",
         "f: frames[1] repeats the index 1"},
        {doc(R"({"class": "cat", "trackId": 1, "box": [0, 0, 1, 1], "score": 1})"), at + "has a 'class' other than"},
        {doc(R"({"class": "person", "trackId": 1, "box": [0, 0, 1, 1], "score": 1, "region": "us"})"),
         at + "has the unknown key 'region'"},
        {doc(R"({"class": "vehicle", "trackId": 1, "box": [0, 0, 1, 1], "score": 1})"), at + "is a vehicle without"},
        {doc(R"({"class": "face", "trackId": -1, "box": [0, 0, 1, 1], "score": 1})"),
         at + "has a 'trackId' out of range"},
        {doc(R"({"class": "face", "trackId": 1, "box": [0, 0, -1, 1], "score": 1})"), at + "'box' has a negative size"},
        {doc(R"({"class": "face", "trackId": 1, "box": [0, 0, 1], "score": 1})"), at + "'box' is not [x, y, width"},
        {doc(R"({"class": "face", "trackId": 1, "box": [0, 0, 1, 1]})"), at + "lacks 'score'"},
        {doc(R"({"class": "plate", "trackId": 1, "box": [0, 0, 1, 1], "score": 1, "string": 7})"),
         at + "'string' is not a text"},
    };
    for (const auto& c : cases) {
        EXPECT_THAT(errorOf([&] { kvo::annotations::parse(c.text, "f"); }), HasSubstr(c.error)) << c.text;
    }
}

TEST(SampleScene, ObjectsMoveInWholePixelsAndLeaveTheFrame) {
    const vexa::sample::Scene scene = vexa::sample::parseScene(R"({
      "width": 40, "height": 20, "fps": 5, "frames": 5,
      "objects": [{"class": "vehicle", "trackId": 3, "frames": [1, 4], "from": [-5, 2, 10, 6], "to": [40, 5, 10, 6],
                   "score": [0.2, 0.5], "label": "car", "makeModel": ["a:b:c", "a:b:d"], "colorScore": 0.25}]
    })",
                                                               "scene");
    const auto at = [&](int frame) { return vexa::sample::objectsAt(scene, frame); };
    EXPECT_TRUE(at(0).empty());
    const auto placed = at(1);
    ASSERT_EQ(placed.size(), 1u);
    const auto& first = placed[0].detection;
    EXPECT_EQ(first.box, (kvo::Rect<float>{0, 2, 5, 6}));  // clipped at the left edge
    EXPECT_FLOAT_EQ(first.score, 0.2f);
    EXPECT_EQ(first.makeModel, "a:b:c");
    EXPECT_FLOAT_EQ(first.colorScore, 0.25f);
    // Frame 2: x = -5 + 45/3 = 10, y = 2 + 1 = 3, score 0.3.
    EXPECT_EQ(at(2)[0].detection.box, (kvo::Rect<float>{10, 3, 10, 6}));
    EXPECT_FLOAT_EQ(at(2)[0].detection.score, 0.3f);
    EXPECT_EQ(at(3)[0].detection.makeModel, "a:b:d");
    EXPECT_TRUE(at(4).empty());  // wholly right of the frame
}

TEST(SampleScene, MalformedScenesAreRefused) {
    const auto scene = [](const std::string& top, const std::string& object) {
        return R"({"width": 40, "height": 20, "fps": 5, "frames": 5)" + top + R"(, "objects": [)" + object + "]}";
    };
    const std::string person =
        R"({"class": "person", "trackId": 1, "frames": [0, 4], "from": [0, 0, 4, 4], "score": 1)";
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {R"({"width": 41, "height": 20, "fps": 5, "frames": 5, "objects": []})", "odd 'width'"},
        {scene(R"(, "background": "red")", ""), "'background' is not a colour"},
        {scene("", person + "}").replace(0, 1, R"({"speed": 1,)"), "unknown key 'speed'"},
        {scene("", person + R"(, "frames": [0, 5]})"), "'frames' is outside"},
        {scene("", person + R"(, "label": "car"})"), "objects[0] has the unknown key 'label'"},
        {scene("", person + R"(, "to": [0, 0, -1, 4]})"), "'to' is outside"},
        {scene("", R"({"class": "vehicle", "trackId": 1, "frames": [0, 4], "from": [0, 0, 4, 4], "score": 1})"),
         "is a vehicle without a 'label'"},
        {scene("", R"({"class": "plate", "trackId": 1, "frames": [0, 4], "from": [0, 0, 4, 4], "score": [1]})"),
         "'score' is neither a number nor [start, end]"},
    };
    for (const auto& c : cases) {
        EXPECT_THAT(errorOf([&] { vexa::sample::parseScene(c.text, "s"); }), HasSubstr(c.error)) << c.text;
    }
}
