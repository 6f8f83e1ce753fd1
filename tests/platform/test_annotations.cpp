// The annotation file format and the scene descriptions the sample tool reads.
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kvo/annotations/Annotations.hpp"
#include "kvo/core/Exception.hpp"
#include "kvo/videoio/VideoReader.hpp"
#include "tools/sample/Render.hpp"
#include "tools/sample/Sample.hpp"
#include "tools/sample/Scene.hpp"

using kvo::annotations::Annotations;
using kvo::annotations::ObjectClass;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Only kvo::Exception is caught; any other exception propagates and fails the test. When nothing
// throws, the text "no error" makes a HasSubstr check fail with a readable message.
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
    // Formatting and parsing back must give an object equal to the one annotate built.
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
            // A plate counts as weak when its string score is at or below 0.1; one such reading
            // anywhere is enough.
            weakPlate = weakPlate || (d.objectClass == ObjectClass::Plate && d.stringScore <= 0.1f);
            // This relies on frames being visited in ascending index order, so the last assignment
            // is the last frame that shows vehicle track 1.
            if (d.objectClass == ObjectClass::Vehicle && d.trackId == 1) lastCar = index;
        }
    }
    // The four classes are vehicle, plate, face and person.
    EXPECT_EQ(classes.size(), 4u);
    EXPECT_TRUE(weakPlate);
    ASSERT_GE(lastCar, 0);
    // The time from car 1's last frame to the final frame, in seconds. For example, 250 frames at
    // 25 fps with the car last seen at 170 gives 79 / 25 = 3.16 s, which passes.
    EXPECT_GT(static_cast<double>(scene.frames - 1 - lastCar) / scene.fps, 3.0);
}

TEST(Annotations, TheBundledTrackAndClassifySceneRoundTripsWithOneIdPerTrack) {
    const vexa::sample::Scene scene =
        vexa::sample::loadScene(std::string(VEXA_SOURCE_DIR) + "/samples/track_classify.scene.json");
    const Annotations written = vexa::sample::annotate(scene);
    EXPECT_EQ(kvo::annotations::parse(kvo::annotations::format(written), "text"), written);

    // The job keys its tracks by id alone, so no two objects share one; each
    // class is there, vehicles of three labels, and readings that settle.
    std::set<std::int32_t> ids;
    std::set<std::string> labels;
    std::set<ObjectClass> classes;
    std::set<std::pair<ObjectClass, bool>> settled;
    // insert reports false for an id already taken, and the repeated id is printed.
    for (const auto& o : scene.objects) EXPECT_TRUE(ids.insert(o.trackId).second) << o.trackId;
    for (const auto& [index, detections] : written.frames) {
        for (const auto& d : detections) {
            classes.insert(d.objectClass);
            if (d.objectClass == ObjectClass::Vehicle) labels.insert(d.label);
            // Persons carry none of these flags, so they are left out. The OR means any one stable
            // flag marks a detection as settled.
            if (d.objectClass != ObjectClass::Person) {
                settled.insert({d.objectClass, d.makeModelStable || d.stringStable || d.ageStable});
            }
        }
    }
    EXPECT_EQ(classes.size(), 4u);
    EXPECT_EQ(labels, (std::set<std::string>{"car", "bus", "motorbike"}));
    // Six pairs are three classes times {false, true}, so plate, vehicle and face each appear both
    // unsettled and settled somewhere.
    EXPECT_EQ(settled.size(), 6u) << "plates, vehicles and faces each unsettled, then settled";
}

TEST(Annotations, SaveWritesAFileThatLoadReads) {
    // The process id in the name keeps test processes that run at the same time from sharing one
    // file.
    const std::string path =
        (std::filesystem::temp_directory_path() / ("vexa_annotations_" + std::to_string(::getpid()) + ".json"))
            .string();
    Annotations a;
    a.fps = 29.97;
    a.frameCount = 3;
    kvo::annotations::Detection plate;
    plate.objectClass = ObjectClass::Plate;
    plate.trackId = 4;
    // The fractional x checks that box coordinates are written without rounding.
    plate.box = {1.5f, 2, 30, 10};
    plate.score = 0.3f;
    // The space and the embedded quote make the writer escape the plate text.
    plate.plateString = "AB 12\"3";
    plate.region = "us-ca";
    kvo::annotations::Detection vehicle;
    vehicle.objectClass = ObjectClass::Vehicle;
    vehicle.label = "bus";
    vehicle.makeModel = "bus:Transa:Lumo:2021";
    vehicle.makeModelStable = true;
    kvo::annotations::Detection face;
    face.objectClass = ObjectClass::Face;
    face.age = 33.25f;
    face.ageScore = 0.5f;
    face.ageStable = true;
    face.gender = "female";
    face.genderScore = 0.875f;
    face.faceScore = 0.1f;
    // This still reaches the file, because plate is copied into the frame only on the next line.
    plate.regionStable = true;
    a.frames[2] = {plate, vehicle, face};
    // An empty frame must survive the round trip as an empty list; equality fails if it
    // disappears.
    a.frames[0] = {};
    kvo::annotations::save(path, a);
    EXPECT_EQ(kvo::annotations::load(path), a);
    std::filesystem::remove(path);
    // Once the file is gone, load must throw a kvo::Exception that names the path.
    EXPECT_THAT(errorOf([&] { kvo::annotations::load(path); }), HasSubstr("cannot read the annotations '" + path));
}

TEST(Annotations, TheLargestScoresReadBackAsWritten) {
    // The shortest text of the largest float reads as a double just above it.
    Annotations a;
    a.fps = 25;
    a.frameCount = 1;
    kvo::annotations::Detection face;
    face.objectClass = ObjectClass::Face;
    // Together with lowest(), this covers both ends of the float range. Parsing must round such
    // text back to these floats rather than refuse it as out of range.
    face.score = std::numeric_limits<float>::max();
    face.faceScore = std::numeric_limits<float>::lowest();
    a.frames[0] = {face};
    EXPECT_EQ(kvo::annotations::parse(kvo::annotations::format(a), "f"), a);
}

// Checks that missing stable flags read as false, and that a face without age, gender or faceScore
// gets zero scores, an empty gender and false flags.
TEST(Annotations, FilesWithoutFlagsOrFaceAttributesReadWithTheirDefaults) {
    const Annotations a = kvo::annotations::parse(R"({"fps": 25, "frameCount": 4, "frames": [{"index": 3, "objects": [
      {"class":"vehicle","trackId":1,"box":[0,150,65,40],"score":0.717,"label":"car",
       "makeModel":"car:Zentra:Vale","makeModelScore":0.57,"color":"red","colorScore":0.62},
      {"class":"plate","trackId":1,"box":[13,178,24,8],"score":0.62,"string":"7ZK","stringScore":0.108},
      {"class":"face","trackId":4,"box":[10,4,20,50],"score":0.55}]}]})",
                                                  "f");
    const auto& objects = a.frames.at(3);
    ASSERT_EQ(objects.size(), 3u);
    EXPECT_EQ(objects[0].makeModel, "car:Zentra:Vale");
    EXPECT_FALSE(objects[0].makeModelStable || objects[0].colorStable);
    EXPECT_FALSE(objects[1].stringStable || objects[1].regionStable);
    // Zeroing the face attributes of a copy and comparing checks only those fields against their
    // defaults; the other fields are equal by construction.
    kvo::annotations::Detection blankFace = objects[2];
    blankFace.age = blankFace.ageScore = blankFace.genderScore = blankFace.faceScore = 0;
    blankFace.ageStable = blankFace.genderStable = false;
    blankFace.gender.clear();
    EXPECT_EQ(objects[2], blankFace);
}

// Each message starts with the source name, and for objects also with the frame's array position,
// its index and the object's position. The checks match substrings, so the rest of each message
// may grow.
TEST(Annotations, MalformedFilesAreRefusedWithThePlaceOfTheFault) {
    const auto doc = [](const std::string& object) {
        return R"({"fps": 25, "frameCount": 10, "frames": [{"index": 3, "objects": [)" + object + "]}]}";
    };
    // Matches doc below: one frame at array position 0 with index 3, holding the object under
    // test.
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
        {doc(R"({"class": "vehicle", "trackId": 1, "box": [0, 0, 1, 1], "score": 1, "label": "car",
                 "makeModelStable": 1})"),
         at + "'makeModelStable' is not true or false"},
        {doc(R"({"class": "plate", "trackId": 1, "box": [0, 0, 1, 1], "score": 1, "stringStable": "true"})"),
         at + "'stringStable' is not true or false"},
        {doc(R"({"class": "face", "trackId": 1, "box": [0, 0, 1, 1], "score": 1, "age": "30"})"),
         at + "'age' is not a number"},
        {doc(R"({"class": "face", "trackId": 1, "box": [0, 0, 1, 1], "score": 1, "faceScore": 1e39})"),
         at + "'faceScore' is out of range"},
        // Halfway between the largest float and 2^128: the first value that would round to infinity.
        {doc(R"({"class": "face", "trackId": 1, "box": [0, 0, 1, 1], "score": 3.4028235677973366e38})"),
         at + "'score' is out of range"},
        {doc(R"({"class": "face", "trackId": 1, "box": [0, 0, 1, 1], "score": 1, "gender": ["f"]})"),
         at + "'gender' is not a text"},
        {doc(R"({"class": "plate", "trackId": 1, "box": [0, 0, 1, 1], "score": 1, "ageStable": true})"),
         at + "has the unknown key 'ageStable'"},
        {doc(R"({"class": "face", "trackId": 1, "box": [0, 0, 1, 1], "score": 1, "colorStable": true})"),
         at + "has the unknown key 'colorStable'"},
        {doc(R"({"class": "person", "trackId": 1, "box": [0, 0, 1, 1], "score": 1, "faceScore": 1})"),
         at + "has the unknown key 'faceScore'"},
    };
    // The failing document is printed with the message, so the case that broke is visible.
    for (const auto& c : cases) {
        EXPECT_THAT(errorOf([&] { kvo::annotations::parse(c.text, "f"); }), HasSubstr(c.error)) << c.text;
    }
}

// The car spans frames 1 to 4, so position and score move over three steps, x = -5 + 45 * (f - 1)
// / 3. At frame 1 the 10-wide box at x = -5 keeps only 5 pixels inside the frame.
TEST(SampleScene, ObjectsMoveInWholePixelsAndLeaveTheFrame) {
    const vexa::sample::Scene scene = vexa::sample::parseScene(R"({
      "width": 40, "height": 20, "fps": 5, "frames": 5,
      "objects": [{"class": "vehicle", "trackId": 3, "frames": [1, 4], "from": [-5, 2, 10, 6], "to": [40, 5, 10, 6],
                   "score": [0.2, 0.5], "label": "car", "makeModel": ["a:b:c", "a:b:d"], "colorScore": 0.25}]
    })",
                                                               "scene");
    const auto at = [&](int frame) { return vexa::sample::objectsAt(scene, frame); };
    // Frame 0 is before the object's range, so nothing is placed.
    EXPECT_TRUE(at(0).empty());
    const auto placed = at(1);
    ASSERT_EQ(placed.size(), 1u);
    const auto& first = placed[0].detection;
    EXPECT_EQ(first.box, (kvo::Rect<float>{0, 2, 5, 6}));  // clipped at the left edge
    EXPECT_FLOAT_EQ(first.score, 0.2f);
    // Two makeModel texts over four frames give two runs of two, so frames 1 and 2 read "a:b:c"
    // and frames 3 and 4 read "a:b:d".
    EXPECT_EQ(first.makeModel, "a:b:c");
    // A single number is held for every frame.
    EXPECT_FLOAT_EQ(first.colorScore, 0.25f);
    // Frame 2: x = -5 + 45/3 = 10, y = 2 + 1 = 3, score 0.3.
    EXPECT_EQ(at(2)[0].detection.box, (kvo::Rect<float>{10, 3, 10, 6}));
    EXPECT_FLOAT_EQ(at(2)[0].detection.score, 0.3f);
    EXPECT_EQ(at(3)[0].detection.makeModel, "a:b:d");
    // At frame 4, x = -5 + 45 = 40, which equals the width, so no pixel is visible.
    EXPECT_TRUE(at(4).empty());  // wholly right of the frame
}

// Age ramps by one per frame over frames 1 to 6; for example, frame 3 gives 30 + 2 = 32. A single
// true, like the plate's regionStable, holds for every frame.
TEST(SampleScene, StableFlagsRunLikeTextsAndFaceAttributesRamp) {
    const vexa::sample::Scene scene = vexa::sample::parseScene(R"({
      "width": 40, "height": 20, "fps": 5, "frames": 7,
      "objects": [{"class": "face", "trackId": 3, "frames": [1, 6], "from": [0, 0, 4, 4], "score": 1,
                   "age": [30, 35], "ageStable": [false, true], "gender": ["male", "female", "female"],
                   "genderStable": [false, false, true], "faceScore": 0.5},
                  {"class": "plate", "trackId": 4, "frames": [0, 6], "from": [8, 0, 4, 4], "score": 1,
                   "regionStable": true}]
    })",
                                                               "scene");
    // Face frames 1 .. 6: two flag runs of three frames, three gender runs of two.
    const struct {
        int frame;
        float age;
        bool ageStable;
        const char* gender;
        bool genderStable;
    } cases[] = {{1, 30, false, "male", false},
                 {3, 32, false, "female", false},
                 {4, 33, true, "female", false},
                 {5, 34, true, "female", true},
                 {6, 35, true, "female", true}};
    for (const auto& c : cases) {
        const auto placed = vexa::sample::objectsAt(scene, c.frame);
        ASSERT_EQ(placed.size(), 2u) << c.frame;
        // The face comes first because it is listed first in the scene, ahead of the plate.
        const auto& face = placed[0].detection;
        EXPECT_FLOAT_EQ(face.age, c.age) << c.frame;
        EXPECT_EQ(face.ageStable, c.ageStable) << c.frame;
        EXPECT_EQ(face.gender, c.gender) << c.frame;
        EXPECT_EQ(face.genderStable, c.genderStable) << c.frame;
        EXPECT_FLOAT_EQ(face.faceScore, 0.5f);
        // No genderScore is given, so it stays 0.
        EXPECT_FLOAT_EQ(face.genderScore, 0);
        EXPECT_TRUE(placed[1].detection.regionStable);
        EXPECT_FALSE(placed[1].detection.stringStable);
    }
}

TEST(SampleScene, MalformedScenesAreRefused) {
    // The top argument is spliced in after "frames": 5, and the object goes inside the objects
    // list.
    const auto scene = [](const std::string& top, const std::string& object) {
        return R"({"width": 40, "height": 20, "fps": 5, "frames": 5)" + top + R"(, "objects": [)" + object + "]}";
    };
    const std::string person =
        R"({"class": "person", "trackId": 1, "frames": [0, 4], "from": [0, 0, 4, 4], "score": 1)";
    const std::string face = R"({"class": "face", "trackId": 1, "frames": [0, 4], "from": [0, 0, 4, 4], "score": 1)";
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
        {scene("", person + R"(, "identity": 1})"), "objects[0] has the unknown key 'identity'"},
        {scene("", face + R"(, "identity": "1"})"), "objects[0] 'identity' is not an integer"},
        {scene("", face + R"(, "identity": 1.5})"), "objects[0] 'identity' is not an integer"},
        {scene("", face + R"(, "identity": -1})"), "objects[0] 'identity' is outside"},
        {scene("", face + R"(, "identity": 2147483648})"), "objects[0] 'identity' is outside"},
        {scene("", face + R"(, "ageStable": "yes"})"), "'ageStable' is neither true, false nor a list of them"},
        {scene("", face + R"(, "genderStable": []})"), "'genderStable' is neither true, false nor a list"},
        {scene("", face + R"(, "genderStable": [true, 1]})"),
         "'genderStable' holds something other than true or false"},
        {scene("", face + R"(, "age": "old"})"), "'age' is not a number"},
        {scene("", person + R"(, "ageStable": true})"), "objects[0] has the unknown key 'ageStable'"},
    };
    for (const auto& c : cases) {
        EXPECT_THAT(errorOf([&] { vexa::sample::parseScene(c.text, "s"); }), HasSubstr(c.error)) << c.text;
    }
}

namespace {

using vexa::sample::Bgr;

Bgr pixelAt(const kvo::Mat& image, int x, int y) {
    // The cast makes the byte offset size_t arithmetic. The pixel is assumed to lie inside the
    // image.
    const std::uint8_t* p = image.ptr(y) + static_cast<std::size_t>(x) * kvo::Mat::kChannels;
    return {p[0], p[1], p[2]};
}

bool near(Bgr a, Bgr b, int tolerance) {
    // The channel differences are taken in int after promotion, so a negative difference is
    // handled before std::abs.
    return std::abs(a.b - b.b) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.r - b.r) <= tolerance;
}

// Checks the middle pixel of every pattern cell of `box` that lies in the
// image against the identity's colours.
void expectPattern(const kvo::Mat& image, std::array<int, 4> box, std::int32_t identity, int tolerance) {
    const auto colours = vexa::sample::identityPattern(identity);
    for (int row = 0; row < 4; ++row) {
        for (int column = 0; column < 4; ++column) {
            // The centre of cell (row, column) in a 4x4 grid, using integer division. For box {4,
            // 4, 40, 40}, column 0 gives 4 + 40 / 8 = 9, and column 3 gives 4 + 280 / 8 = 39.
            const int x = box[0] + (2 * column + 1) * box[2] / 8;
            const int y = box[1] + (2 * row + 1) * box[3] / 8;
            // Cells of a clipped face that fall outside the image are skipped. For box {180, 50,
            // 41, 38}, column 2 lands at 180 + 205 / 8 = 205, past the 200-pixel width.
            if (x < 0 || y < 0 || x >= image.cols() || y >= image.rows()) continue;
            // The pattern holds 16 colours in row-major order.
            const Bgr want = colours[static_cast<std::size_t>(row * 4 + column)];
            const Bgr got = pixelAt(image, x, y);
            EXPECT_TRUE(near(got, want, tolerance))
                << "identity " << identity << " cell " << row << "," << column << " at " << x << "," << y << ": got "
                << +got.b << "," << +got.g << "," << +got.r << " want " << +want.b << "," << +want.g << "," << +want.r;
        }
    }
}

// Identity 7 at three sizes, one of them half out of the frame, and
// identity 8 beside them.
const char* const kFaces = R"({
  "width": 200, "height": 100, "fps": 1, "frames": 1, "background": "#000000",
  "objects": [
    {"class": "face", "trackId": 1, "frames": [0, 0], "from": [4, 4, 40, 40], "score": 1, "identity": 7},
    {"class": "face", "trackId": 2, "frames": [0, 0], "from": [50, 10, 86, 86], "score": 1, "identity": 7},
    {"class": "face", "trackId": 3, "frames": [0, 0], "from": [180, 50, 41, 38], "score": 1, "identity": 7},
    {"class": "face", "trackId": 4, "frames": [0, 0], "from": [140, 4, 36, 36], "score": 1, "identity": 8}
  ]
})";
// These must match the "from" boxes in kFaces in the same order, because entry i is checked
// against scene.objects[i].
const std::array<int, 4> kFaceBoxes[] = {{4, 4, 40, 40}, {50, 10, 86, 86}, {180, 50, 41, 38}, {140, 4, 36, 36}};

}  // namespace

TEST(SampleScene, FacesTakeAnOptionalIdentity) {
    const vexa::sample::Scene scene = vexa::sample::parseScene(R"({
      "width": 40, "height": 20, "fps": 5, "frames": 5,
      "objects": [{"class": "face", "trackId": 1, "frames": [0, 4], "from": [0, 0, 4, 4], "score": 1,
                   "identity": 2147483647},
                  {"class": "face", "trackId": 2, "frames": [0, 4], "from": [0, 0, 4, 4], "score": 1}]
    })",
                                                               "s");
    // The largest int32 is accepted, and a face without an identity reads as nullopt.
    EXPECT_EQ(scene.objects[0].identity, 2147483647);
    EXPECT_EQ(scene.objects[1].identity, std::nullopt);
}

// For each identity: the pattern is the same on every call, more than 8 of its 16 cells differ,
// every channel lies in [32, 223], and at least 8 cells differ by more than 16 in some channel
// from every other identity's pattern.
TEST(SampleScene, EachIdentityHasItsOwnFixedPattern) {
    const std::int32_t identities[] = {0, 1, 2, 7, 8, 2147483647};
    for (const std::int32_t id : identities) {
        const auto pattern = vexa::sample::identityPattern(id);
        EXPECT_EQ(pattern, vexa::sample::identityPattern(id)) << id;
        std::set<std::tuple<int, int, int>> distinct;
        for (const Bgr c : pattern) distinct.insert({c.b, c.g, c.r});
        EXPECT_GT(distinct.size(), 8u) << "identity " << id << " has too few distinct cells";
        for (const Bgr c : pattern) {
            for (const int channel : {c.b, c.g, c.r}) {
                EXPECT_GE(channel, 32) << id;
                EXPECT_LE(channel, 223) << id;
            }
        }
        for (const std::int32_t other : identities) {
            if (other == id) continue;
            const auto theirs = vexa::sample::identityPattern(other);
            int differing = 0;
            for (std::size_t i = 0; i < pattern.size(); ++i) differing += !near(pattern[i], theirs[i], 16);
            EXPECT_GE(differing, 8) << id << " vs " << other;
        }
    }
}

TEST(SampleScene, IdentityFacesShowTheirPatternAtAnySizeAndPlace) {
    const vexa::sample::Scene scene = vexa::sample::parseScene(kFaces, "faces");
    const auto placed = vexa::sample::objectsAt(scene, 0);
    const kvo::Mat image = vexa::sample::render(scene, placed);
    for (std::size_t i = 0; i < std::size(kFaceBoxes); ++i) {
        SCOPED_TRACE(i);
        // A tolerance of 0 means the drawn image must hold the exact pattern colours.
        expectPattern(image, kFaceBoxes[i], scene.objects[i].identity.value(), 0);
    }
    // The clipped face keeps its unclipped cells: its visible part is the left half.
    EXPECT_EQ(placed[2].detection.box, (kvo::Rect<float>{180, 50, 20, 38}));
    // Columns follow round(x + j * w / 4): 180, 190.25 -> 190, 200.5 -> 201 (outside); row 0 is 50 .. 59.5 -> 60.
    const auto colours = vexa::sample::identityPattern(7);
    EXPECT_EQ(pixelAt(image, 189, 55), colours[0]);
    EXPECT_EQ(pixelAt(image, 190, 55), colours[1]);
    EXPECT_EQ(pixelAt(image, 199, 55), colours[1]);
    // Nothing is drawn beside a box.
    EXPECT_EQ(pixelAt(image, 3, 20), Bgr{});
    EXPECT_EQ(pixelAt(image, 44, 20), Bgr{});
}

TEST(SampleScene, PngAndJpegStillsShowThePatternAndAnnotateWithoutTheIdentity) {
    const vexa::sample::Scene scene = vexa::sample::parseScene(kFaces, "faces");
    const kvo::Mat drawn = vexa::sample::render(scene, vexa::sample::objectsAt(scene, 0));
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("vexa_stills_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // PNG is lossless; JPEG blurs colours near the cell edges only.
    const struct {
        const char* name;
        int tolerance;
    } cases[] = {{"face.PNG", 0}, {"face.jpg", 24}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (dir / c.name).string();
        // The returned path names the annotations file written beside the still. Its contents must
        // equal annotate(scene) and must never mention the identity.
        const std::string annotations = vexa::sample::writeStillSample(scene, 0, path);
        EXPECT_EQ(kvo::annotations::load(annotations), vexa::sample::annotate(scene));
        std::ostringstream text;
        text << std::ifstream(annotations).rdbuf();
        EXPECT_THAT(text.str(), Not(HasSubstr("identity")));

        // The still is read back through the video reader, and its first frame must have the
        // scene's size.
        kvo::ffmpeg::VideoReader reader(path, {});
        kvo::ffmpeg::VideoReader::Frame frame;
        ASSERT_TRUE(reader.read(frame));
        ASSERT_EQ(frame.image.rows(), scene.height);
        ASSERT_EQ(frame.image.cols(), scene.width);
        for (std::size_t i = 0; i < std::size(kFaceBoxes); ++i) {
            SCOPED_TRACE(i);
            expectPattern(frame.image, kFaceBoxes[i], scene.objects[i].identity.value(), c.tolerance);
        }
        if (c.tolerance == 0) {
            for (int y = 0; y < scene.height; ++y) {
                // For the lossless case, every row must equal the rendered row byte for byte, at 3
                // bytes per pixel.
                ASSERT_EQ(std::memcmp(frame.image.ptr(y), drawn.ptr(y), static_cast<std::size_t>(scene.width) * 3), 0)
                    << "row " << y;
            }
        }
    }
    std::filesystem::remove_all(dir);
}

TEST(SampleScene, TheBundledFaceScenesShowOneFaceEachOrNone) {
    const struct {
        const char* name;
        std::optional<std::int32_t> identity;
    } cases[] = {{"alice-1", 1}, {"alice-2", 1}, {"alice-3", 1}, {"bob", 2}, {"blank", std::nullopt}};
    std::set<std::tuple<float, float, float>> aliceBoxes;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const vexa::sample::Scene scene =
            vexa::sample::loadScene(std::string(VEXA_SOURCE_DIR) + "/samples/faces/" + c.name + ".scene.json");
        EXPECT_EQ(scene.frames, 1);
        const auto placed = vexa::sample::objectsAt(scene, 0);
        if (!c.identity) {
            EXPECT_TRUE(placed.empty());
            continue;
        }
        ASSERT_EQ(placed.size(), 1u);
        EXPECT_EQ(placed[0].identity, c.identity);
        const auto& box = placed[0].detection.box;
        // Distinct (x, y, width) triples show the three alice scenes differ in where or how large
        // they draw the face.
        if (c.identity == 1) aliceBoxes.insert({box.x, box.y, box.width});
    }
    EXPECT_EQ(aliceBoxes.size(), 3u) << "each alice scene shows the face at its own place and size";
}
