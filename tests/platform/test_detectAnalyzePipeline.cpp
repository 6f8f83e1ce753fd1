// The shipped detect-and-analyse pipelines over generated samples: the 28
// streams the job reads, per frame, against the scene that drew the sample.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kvo/engine/Pipeline.hpp"
#include "tools/sample/Render.hpp"
#include "tools/sample/Sample.hpp"
#include "tools/sample/Scene.hpp"

namespace fs = std::filesystem;
using kvo::annotations::Detection;
using kvo::annotations::ObjectClass;
using ::testing::HasSubstr;

namespace {

// The job's streams, in the order it reads them.
const std::vector<std::string> kOutputs = {
    "oneVideoFrame",   "oneFrameTimestamp",  "oneStats",
    "detScoresLP",     "trackIDsLP",         "trackBoxesLP",
    "trackCropsLP",    "stringsLP",          "stringScoresLP",
    "regionsLP",       "regionScoresLP",     "detScoresVehicle",
    "trackIDsVehicle", "trackBoxesVehicle",  "trackCropsVehicle",
    "labelsVehicle",   "makeModelsVehicle",  "makeModelScoresVehicle",
    "colorsVehicle",   "colorScoresVehicle", "detScoresPerson",
    "trackIDsPerson",  "trackBoxesPerson",   "trackCropsPerson",
    "detScoresFace",   "trackIDsFace",       "trackBoxesFace",
    "trackCropsFace",
};

// kFps and kFrames repeat the scene's "fps": 10 and "frames": 20; timestamps are checked as i /
// kFps seconds, so changing one without the other breaks the frame-count and timestamp checks.
constexpr int kFps = 10;
constexpr int kFrames = 20;

// A car with its plate entering from the left, a truck with a foreign plate
// passing through, a person leaving early and a face, on 96 x 64 pixels.
const char* const kScene = R"({
  "width": 96, "height": 64, "fps": 10, "frames": 20,
  "objects": [
    {"class": "vehicle", "trackId": 1, "frames": [0, 19], "from": [-12, 2, 36, 20], "to": [40, 4, 36, 20],
     "fill": "#c83232", "score": [0.8, 0.95], "label": "car", "makeModel": ["car:Zentra:Vale", "car:Zentra:Vela"],
     "makeModelScore": [0.5, 0.7], "color": "red", "colorScore": 0.6},
    {"class": "plate", "trackId": 2, "frames": [0, 19], "from": [0, 16, 12, 5], "to": [52, 18, 12, 5],
     "fill": "#f0f0f0", "score": 0.6, "string": ["7Z", "7ZK204"], "stringScore": [0.05, 0.9],
     "region": "us-ca", "regionScore": 0.7},
    {"class": "vehicle", "trackId": 3, "frames": [5, 14], "from": [70, 30, 24, 24], "to": [10, 30, 24, 24],
     "fill": "#28a0a0", "score": 0.5, "label": "truck", "makeModel": "truck:Hauler:T9", "makeModelScore": 0.4,
     "color": "teal", "colorScore": 0.3},
    {"class": "plate", "trackId": 4, "frames": [5, 14], "from": [76, 46, 12, 5], "to": [16, 46, 12, 5],
     "fill": "#f0f0f0", "score": 0.8, "string": "HBK412", "stringScore": 0.8, "region": "eu-de", "regionScore": 0.75},
    {"class": "person", "trackId": 5, "frames": [0, 9], "from": [2, 34, 12, 26], "to": [2, 34, 12, 26],
     "fill": "#3250c8", "score": 0.7},
    {"class": "face", "trackId": 6, "frames": [0, 19], "from": [84, 2, 10, 10], "to": [84, 12, 10, 10],
     "fill": "#e6b48c", "score": 0.95}
  ]
})";

// One class's outputs as parallel lists, where entry i of each list describes the same detection.
// The plate lists (strings, regions and their scores) are filled only for plates and the vehicle
// lists only for vehicles; every other class leaves them empty, and detectionsOf checks that they
// are.
struct ClassOutputs {
    std::vector<float> detScores;
    std::vector<std::int32_t> trackIDs;
    std::vector<kvo::Rect<float>> trackBoxes;
    std::vector<kvo::Mat> trackCrops;
    std::vector<std::string> strings, regions, labels, makeModels, colors;
    std::vector<float> stringScores, regionScores, makeModelScores, colorScores;
};

// classes is indexed by the integer value of ObjectClass. The stats check reads index 0 as plates,
// 1 as vehicles, 2 as persons and 3 as faces, so readFrame's suffix order must stay LP, Vehicle,
// Person, Face.
struct FrameOutputs {
    kvo::Mat image;
    kvo::Rational timestamp;
    std::string stats;
    ClassOutputs classes[4];
};

// One frame's values, read in the job's order.
FrameOutputs readFrame(kvo::Pipeline& p) {
    // Reads follow kOutputs exactly. If any read throws OutputEof, the partly filled frame is
    // dropped and the exception passes to the caller, which is how run finds the end.
    FrameOutputs f;
    f.image = p.readOutput<kvo::Mat>("oneVideoFrame");
    f.timestamp = p.readOutput<kvo::Rational>("oneFrameTimestamp");
    f.stats = p.readOutput<std::string>("oneStats");
    // Position c here is also the index into classes.
    const char* suffixes[] = {"LP", "Vehicle", "Person", "Face"};
    for (int c = 0; c < 4; ++c) {
        ClassOutputs& o = f.classes[c];
        const std::string s = suffixes[c];
        o.detScores = p.readOutput<std::vector<float>>("detScores" + s);
        o.trackIDs = p.readOutput<std::vector<std::int32_t>>("trackIDs" + s);
        o.trackBoxes = p.readOutput<std::vector<kvo::Rect<float>>>("trackBoxes" + s);
        o.trackCrops = p.readOutput<std::vector<kvo::Mat>>("trackCrops" + s);
        // Only plates (0) and vehicles (1) have extra streams; persons and faces read just the
        // four common ones.
        if (c == 0) {
            o.strings = p.readOutput<std::vector<std::string>>("stringsLP");
            o.stringScores = p.readOutput<std::vector<float>>("stringScoresLP");
            o.regions = p.readOutput<std::vector<std::string>>("regionsLP");
            o.regionScores = p.readOutput<std::vector<float>>("regionScoresLP");
        } else if (c == 1) {
            o.labels = p.readOutput<std::vector<std::string>>("labelsVehicle");
            o.makeModels = p.readOutput<std::vector<std::string>>("makeModelsVehicle");
            o.makeModelScores = p.readOutput<std::vector<float>>("makeModelScoresVehicle");
            o.colors = p.readOutput<std::vector<std::string>>("colorsVehicle");
            o.colorScores = p.readOutput<std::vector<float>>("colorScoresVehicle");
        }
    }
    return f;
}

// The detections of one class as records, after checking that its lists are parallel.
std::vector<Detection> detectionsOf(const FrameOutputs& f, ObjectClass c) {
    // The detection scores set n. Every other common list must match it, so a missing or extra box
    // is reported rather than read out of range.
    const ClassOutputs& o = f.classes[static_cast<int>(c)];
    const std::size_t n = o.detScores.size();
    EXPECT_EQ(o.trackIDs.size(), n);
    EXPECT_EQ(o.trackBoxes.size(), n);
    EXPECT_EQ(o.trackCrops.size(), n);
    // These are expected sizes: n for the class that owns the lists, 0 otherwise. For example, a
    // frame with two vehicles expects labels.size() == 2 and strings.size() == 0.
    const std::size_t plates = c == ObjectClass::Plate ? n : 0;
    const std::size_t vehicles = c == ObjectClass::Vehicle ? n : 0;
    for (const auto* list : {&o.strings, &o.regions}) EXPECT_EQ(list->size(), plates);
    for (const auto* list : {&o.stringScores, &o.regionScores}) EXPECT_EQ(list->size(), plates);
    for (const auto* list : {&o.labels, &o.makeModels, &o.colors}) EXPECT_EQ(list->size(), vehicles);
    for (const auto* list : {&o.makeModelScores, &o.colorScores}) EXPECT_EQ(list->size(), vehicles);
    // HasFailure covers the whole test so far, not just these checks. After any earlier failure,
    // every later call returns an empty list instead of indexing lists that may be shorter than n.
    if (::testing::Test::HasFailure()) return {};

    // Only the fields of this class are set. plates and vehicles are nonzero only for their own
    // class, and only when it has detections, so they double as flags below.
    std::vector<Detection> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        Detection& d = out[i];
        d.objectClass = c;
        d.score = o.detScores[i];
        d.trackId = o.trackIDs[i];
        d.box = o.trackBoxes[i];
        if (plates) {
            d.plateString = o.strings[i];
            d.stringScore = o.stringScores[i];
            d.region = o.regions[i];
            d.regionScore = o.regionScores[i];
        }
        if (vehicles) {
            d.label = o.labels[i];
            d.makeModel = o.makeModels[i];
            d.makeModelScore = o.makeModelScores[i];
            d.color = o.colors[i];
            d.colorScore = o.colorScores[i];
        }
    }
    return out;
}

// Compares a with num/den by cross-multiplying, so 6/20 matches (3, 10). A zero or negative
// denominator in a never matches.
bool sameTime(const kvo::Rational& a, std::int64_t num, std::int64_t den) {
    return a.denominator > 0 && a.numerator * den == num * a.denominator;
}

using Keep = std::function<bool(const Detection&)>;

// Renders one sample video per suite into a per-process temporary directory and shares it, with
// its scene, across every test.
class DetectAnalyzePipeline : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id keeps concurrent runs of this suite from sharing files.
        dir_ = fs::temp_directory_path() / ("vexa_detect_pipeline_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        scene_ = vexa::sample::parseScene(kScene, "test scene");
        // The scene is parsed once; expectFrame later asks it where each object was drawn.
        vexa::sample::writeVideoSample(scene_, video());
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    static std::string video() { return (dir_ / "scene.mp4").string(); }

    // Loads a shipped pipeline from the source tree and applies the request parameters. It then
    // exposes each of kOutputs so readFrame can read them by name.
    static kvo::PipelineConfig config(const std::string& file, const std::map<std::string, std::string>& parameters) {
        kvo::PipelineConfig c =
            kvo::PipelineConfig::load(std::string(VEXA_SOURCE_DIR) + "/pipelines/detect_analyze/" + file);
        c.applyParameters(parameters);
        for (const auto& name : kOutputs) c.exposeOutputStream(name, 0);
        return c;
    }

    // Every frame until the end of the output.
    static std::vector<FrameOutputs> run(const std::map<std::string, std::string>& parameters) {
        // The pipeline is started before any read.
        kvo::Pipeline pipeline(config("detect_analyze.yaml", parameters), true);
        pipeline.start();
        std::vector<FrameOutputs> frames;
        // Only OutputEof ends the loop; any other exception leaves the test.
        try {
            while (true) frames.push_back(readFrame(pipeline));
        } catch (const kvo::Pipeline::OutputEof&) {
        }
        // wait runs after the output ends. The broken-annotations test relies on a failed run
        // surfacing from wait.
        pipeline.wait();
        return frames;
    }

    // Checks a frame against scene frame `sceneFrame`: the detections `keep`
    // lets through, with crops of their boxes showing what was drawn there.
    static void expectFrame(const FrameOutputs& f, int sceneFrame, const Keep& keep, std::int32_t idOffset = 0) {
        SCOPED_TRACE("scene frame " + std::to_string(sceneFrame));
        // The objects the scene drew at that frame, each with the detection it should produce and
        // its fill colour.
        const std::vector<vexa::sample::PlacedObject> placed = vexa::sample::objectsAt(scene_, sceneFrame);
        ASSERT_EQ(f.image.rows(), scene_.height);
        ASSERT_EQ(f.image.cols(), scene_.width);
        // Per-class detection counts, indexed like FrameOutputs::classes, for the stats line
        // checked at the end.
        int counts[4] = {};
        for (const ObjectClass c : kvo::annotations::kObjectClasses) {
            std::vector<Detection> expected;
            for (const auto& p : placed) {
                // Expected detections keep the scene's object order, and vectors compare in order.
                // The pipeline must therefore report them in that order too.
                if (p.detection.objectClass == c && keep(p.detection)) expected.push_back(p.detection);
            }
            // The stream variant renumbers tracks on each loop; idOffset shifts the scene's ids to
            // match.
            for (auto& d : expected) d.trackId += idOffset;
            const std::vector<Detection> actual = detectionsOf(f, c);
            EXPECT_EQ(actual, expected) << kvo::annotations::toString(c);
            counts[static_cast<int>(c)] = static_cast<int>(actual.size());
            for (std::size_t i = 0; i < actual.size(); ++i) {
                const kvo::Mat& crop = f.classes[static_cast<int>(c)].trackCrops[i];
                // The crop must be the box cut down to whole pixels by truncation, so a width of
                // 35.7 expects 35 columns.
                ASSERT_EQ(crop.cols(), static_cast<int>(actual[i].box.width));
                ASSERT_EQ(crop.rows(), static_cast<int>(actual[i].box.height));
                // The centre pixel shows which object was actually cut out, not just a crop of the
                // right size.
                expectCentreColour(crop, actual[i].box, placed);
            }
        }
        // The per-frame stats line must agree with the counts actually reported.
        EXPECT_THAT(f.stats,
                    HasSubstr("frame: plates=" + std::to_string(counts[0]) + " vehicles=" + std::to_string(counts[1]) +
                              " persons=" + std::to_string(counts[2]) + " faces=" + std::to_string(counts[3])));
    }

    // The crop's centre shows the colour of the topmost object drawn there.
    static void expectCentreColour(const kvo::Mat& crop, const kvo::Rect<float>& box,
                                   const std::vector<vexa::sample::PlacedObject>& placed) {
        // The centre pixel of the crop, mapped back to frame coordinates at the middle of that
        // pixel. For a box at x = 10 with a crop 24 wide, cx = 12 and x = 22.5.
        const int cx = crop.cols() / 2;
        const int cy = crop.rows() / 2;
        const float x = box.x + static_cast<float>(cx) + 0.5f;
        const float y = box.y + static_cast<float>(cy) + 0.5f;
        // Starts from the background. Each placed object covering the point overwrites the colour,
        // so the last one in placed is taken as topmost.
        vexa::sample::Bgr want = scene_.background;
        for (const auto& p : placed) {
            const auto& b = p.detection.box;
            // Boxes are half-open: a point on the right or bottom edge lies outside.
            if (x >= b.x && x < b.x + b.width && y >= b.y && y < b.y + b.height) want = p.fill;
        }
        // Pixels are three bytes in B, G, R order. Each channel may differ by up to 20 from the
        // drawn colour.
        const std::uint8_t* pixel = crop.ptr(cy) + cx * 3;
        EXPECT_NEAR(pixel[0], want.b, 20);
        EXPECT_NEAR(pixel[1], want.g, 20);
        EXPECT_NEAR(pixel[2], want.r, 20);
    }

    // Static so that the suite-level set-up and teardown and every test share them.
    static inline fs::path dir_;
    static inline vexa::sample::Scene scene_;
};

// Keeps every detection, the expectation when no filter parameter is set.
const Keep kAll = [](const Detection&) { return true; };

}  // namespace

// Plays the whole sample and checks every frame's timestamp, stats and detections.
TEST_F(DetectAnalyzePipeline, EveryFrameCarriesTheSceneWithCropsFromTheDecodedFrame) {
    const std::vector<FrameOutputs> frames = run({{"VIDEO_IN", video()}});
    // One output frame per scene frame: nothing is dropped or repeated at the default rate.
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) {
        EXPECT_TRUE(sameTime(frames[i].timestamp, i, kFps)) << i;
        // The trailing space stops "frames=1" from matching "frames=10".
        EXPECT_THAT(frames[i].stats, HasSubstr("frames=" + std::to_string(i + 1) + " "));
        expectFrame(frames[i], i, kAll);
    }
    // Totals add up over the run: 20 cars, 10 trucks, 10 persons, 20 faces, 30 plates.
    EXPECT_THAT(frames.back().stats, HasSubstr("total: plates=30 vehicles=30 persons=10 faces=20"));
}

// Each case runs the pipeline afresh with its parameters and checks every frame against the
// detections its keep rule lets through.
TEST_F(DetectAnalyzePipeline, RequestParametersFilterAsDocumented) {
    // Area in square pixels, compared with sizeThreshold.
    const auto areaOf = [](const Detection& d) { return d.box.width * d.box.height; };
    const struct {
        const char* name;
        std::map<std::string, std::string> parameters;
        Keep keep;
    } cases[] = {
        {"a vehicle label and a class",
         {{"enabledClasses", "[ car, face ]"}},
         [](const Detection& d) {
             // Naming "car" enables vehicles labelled car only, so the truck is filtered out while
             // faces pass.
             return d.objectClass == ObjectClass::Face || (d.objectClass == ObjectClass::Vehicle && d.label == "car");
         }},
        {"every vehicle and plates, any case",
         {{"enabledClasses", "[ Vehicle, LicensePlate ]"}},
         [](const Detection& d) {
             // Class names match in any case, and "LicensePlate" names plates.
             return d.objectClass == ObjectClass::Vehicle || d.objectClass == ObjectClass::Plate;
         }},
        {"plate alias and person",
         {{"enabledClasses", "[plate,person]"}},
         [](const Detection& d) {
             // "plate" is taken as another name for plates.
             return d.objectClass == ObjectClass::Plate || d.objectClass == ObjectClass::Person;
         }},
        {"nothing enabled", {{"enabledClasses", "[  ]"}}, [](const Detection&) { return false; }},
        {"size threshold", {{"sizeThreshold", "100"}}, [&](const Detection& d) { return areaOf(d) >= 100; }},
        {"confidence threshold",
         {{"confidenceThreshold", "0.75"}},
         [](const Detection& d) { return d.score >= 0.75f; }},
        {"one label group",
         {{"labelGroups", "[ us]"}},
         [](const Detection& d) { return d.objectClass != ObjectClass::Plate || d.region == "us-ca"; }},
        {"two label groups", {{"labelGroups", "[ us,  eu]"}}, kAll},
        {"a group is a whole prefix",
         {{"labelGroups", "[ u ]"}},
         [](const Detection& d) { return d.objectClass != ObjectClass::Plate; }},
    };
    // Each case's parameters are copied so VIDEO_IN can be added without changing the case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> parameters = c.parameters;
        parameters["VIDEO_IN"] = video();
        const std::vector<FrameOutputs> frames = run(parameters);
        ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
        for (int i = 0; i < kFrames; ++i) expectFrame(frames[i], i, c.keep);
    }
}

// At 10 fps a target rate of 2.5 keeps one frame in 10 / 2.5 = 4. That gives scene frames 0, 4, 8,
// 12 and 16, each with that frame's own detections.
TEST_F(DetectAnalyzePipeline, TargetRateThinsFramesAndEachKeepsItsOwnDetections) {
    const std::vector<FrameOutputs> frames = run({{"VIDEO_IN", video()}, {"targetRate", "2.5"}});
    ASSERT_EQ(frames.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(sameTime(frames[i].timestamp, 4 * i, kFps)) << i;
        expectFrame(frames[i], 4 * i, kAll);
    }
}

// A still drawn from scene frame 7 gives exactly one output frame, at time zero, carrying frame
// 7's objects.
TEST_F(DetectAnalyzePipeline, StillImageGivesOneFrameAtTimeZero) {
    const std::string still = (dir_ / "still.jpg").string();
    vexa::sample::writeStillSample(scene_, 7, still);
    // targetRate is set to 0 for the still image.
    const std::vector<FrameOutputs> frames = run({{"VIDEO_IN", still}, {"targetRate", "0"}});
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].timestamp.numerator, 0);
    expectFrame(frames[0], 7, kAll);
}

// Detections come from an annotations file beside the video, found through annotationPathFor. A
// copy of the video alone detects nothing, while an unreadable annotations file fails the run.
TEST_F(DetectAnalyzePipeline, VideoWithoutAnnotationsDetectsNothingAndBrokenAnnotationsFailTheRun) {
    const fs::path bare = dir_ / "bare.mp4";
    // Only the video is copied, so bare.mp4 has no annotations file yet.
    fs::copy_file(video(), bare, fs::copy_options::overwrite_existing);
    const std::vector<FrameOutputs> frames = run({{"VIDEO_IN", bare.string()}});
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
    for (const auto& f : frames) {
        for (const ObjectClass c : kvo::annotations::kObjectClasses) EXPECT_TRUE(detectionsOf(f, c).empty());
    }

    // Writes annotations for bare.mp4 whose first object has an unknown class, "cat".
    std::ofstream(kvo::annotations::annotationPathFor(bare.string()))
        << R"({"fps": 10, "frameCount": 20, "frames": [)"
           R"({"index": 0, "objects": [{"class": "cat"}]}]})";
    kvo::Pipeline pipeline(config("detect_analyze.yaml", {{"VIDEO_IN", bare.string()}}), true);
    pipeline.start();
    // The inner catch checks that the message names the file and the failing object's path, then
    // rethrows so EXPECT_THROW still sees the exception.
    EXPECT_THROW(
        {
            try {
                pipeline.wait();
            } catch (const kvo::Exception& e) {
                EXPECT_THAT(e.what(), HasSubstr("bare.mp4.annotations.json: frames[0] (index 0) objects[0]"));
                throw;
            }
        },
        kvo::Exception);
}

// The stream pipeline restarts the video after its last frame, keeps the timestamps counting, and
// runs until asked to stop.
TEST_F(DetectAnalyzePipeline, StreamVariantLoopsWithNewTrackIdsUntilStopped) {
    kvo::Pipeline pipeline(config("stream_detect_analyze.yaml", {{"VIDEO_IN", video()}}), true);
    pipeline.start();
    // Two and a half rounds; each round's track ids are 10 above the last's.
    for (int i = 0; i < 2 * kFrames + kFrames / 2; ++i) {
        const FrameOutputs f = readFrame(pipeline);
        EXPECT_TRUE(sameTime(f.timestamp, i, kFps)) << i;
        expectFrame(f, i % kFrames, kAll, 10 * (i / kFrames));
    }
    // gracefulStop is called from another thread, joined, and then the pipeline is waited on.
    std::thread([&] { pipeline.gracefulStop(); }).join();
    pipeline.wait();
    // After the stop, no frames are left to read.
    EXPECT_THROW(readFrame(pipeline), kvo::Pipeline::OutputEof);
}
