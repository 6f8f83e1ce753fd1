// The shipped track-and-classify pipelines over a generated sample: the main
// pipeline's track lists per frame, and the three classification
// sub-pipelines answering for boxes written with the main pipeline's frames.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kvo/engine/Pipeline.hpp"
#include "tools/sample/Sample.hpp"
#include "tools/sample/Scene.hpp"

namespace fs = std::filesystem;
using kvo::annotations::Detection;
using kvo::annotations::ObjectClass;
using ::testing::HasSubstr;

namespace {

// Matches the scene's "fps": 10, so sameTime expects frame i at i/10 seconds; frame 3, for
// example, must carry a timestamp equal to 3/10.
constexpr int kFps = 10;
// Matches the scene's "frames": 20; the tracker test requires exactly this many frames before the
// main pipeline's output ends, and the classifier test reads this many.
constexpr int kFrames = 20;

// Every class on 96 x 64 pixels, ids unique across classes as the job keys
// its tracks by id alone; readings that settle (stable flags in runs) and
// objects without any reading.
const char* const kScene = R"({
  "width": 96, "height": 64, "fps": 10, "frames": 20,
  "objects": [
    {"class": "vehicle", "trackId": 1, "frames": [0, 19], "from": [-12, 2, 36, 20], "to": [40, 4, 36, 20],
     "fill": "#c83232", "score": [0.8, 0.95], "label": "car", "makeModel": ["car:Zentra:Vale:2019"],
     "makeModelScore": [0.5, 0.7], "makeModelStable": [false, true], "color": ["gray", "red"], "colorScore": 0.6,
     "colorStable": [false, false, true]},
    {"class": "plate", "trackId": 2, "frames": [0, 19], "from": [0, 16, 12, 5], "to": [52, 18, 12, 5],
     "fill": "#f0f0f0", "score": 0.6, "string": ["7Z", "7ZK204"], "stringScore": [0.05, 0.9],
     "stringStable": [false, true], "region": "us-ca", "regionScore": 0.7, "regionStable": true},
    {"class": "vehicle", "trackId": 3, "frames": [5, 14], "from": [70, 30, 24, 24], "to": [10, 30, 24, 24],
     "fill": "#28a0a0", "score": 0.5, "label": "bus", "makeModel": "bus:Transa:Lumo:2021", "makeModelScore": 0.4},
    {"class": "person", "trackId": 4, "frames": [0, 9], "from": [2, 34, 12, 26], "fill": "#3250c8", "score": 0.7},
    {"class": "face", "trackId": 5, "frames": [0, 19], "from": [84, 2, 10, 10], "to": [84, 12, 10, 10],
     "fill": "#e6b48c", "score": 0.95, "age": [30, 34], "ageScore": [0.4, 0.9], "ageStable": [false, true],
     "gender": "female", "genderScore": 0.8, "genderStable": [false, false, false, true], "faceScore": [0.5, 0.9]},
    {"class": "vehicle", "trackId": 6, "frames": [10, 19], "from": [60, 44, 16, 12], "fill": "#50c850",
     "score": 0.65, "label": "motorbike"}
  ]
})";

// The main pipeline's streams exposed by startMain, each at index 0; readTracks reads one value
// from each, in this order, per frame.
const std::vector<std::string> kTrackOutputs = {"trackBoxes", "trackLabels",   "trackScores",      "trackIDs",
                                                "trackCrops", "oneVideoFrame", "oneFrameTimestamp"};

// One frame of the main pipeline: the five lists are parallel, so entry k of each belongs to the
// same track, and crops are cut from `frame`.
struct Tracks {
    std::vector<kvo::Rect<float>> boxes;
    std::vector<std::string> labels;
    std::vector<float> scores;
    std::vector<std::int32_t> ids;
    std::vector<kvo::Mat> crops;
    kvo::Mat frame;
    kvo::Rational timestamp;
};

// One frame's values, read in the job's order.
Tracks readTracks(kvo::Pipeline& p) {
    // One call consumes exactly one frame from every output; runMain keeps calling it until a read
    // throws Pipeline::OutputEof.
    Tracks t;
    t.boxes = p.readOutput<std::vector<kvo::Rect<float>>>("trackBoxes");
    t.labels = p.readOutput<std::vector<std::string>>("trackLabels");
    t.scores = p.readOutput<std::vector<float>>("trackScores");
    t.ids = p.readOutput<std::vector<std::int32_t>>("trackIDs");
    t.crops = p.readOutput<std::vector<kvo::Mat>>("trackCrops");
    t.frame = p.readOutput<kvo::Mat>("oneVideoFrame");
    t.timestamp = p.readOutput<kvo::Rational>("oneFrameTimestamp");
    return t;
}

// The label the tracker reports for a placed detection: vehicles keep their own scene label
// ("car", "bus", "motorbike"), while other classes get a fixed class name. The final return covers
// a value outside the listed enumerators.
std::string trackLabel(const Detection& d) {
    switch (d.objectClass) {
        case ObjectClass::Plate: return "licenseplate";
        case ObjectClass::Vehicle: return d.label;
        case ObjectClass::Person: return "person";
        case ObjectClass::Face: return "face";
    }
    return {};
}

// The boxes and ids of one class written to a sub-pipeline.
struct Selection {
    // Kept parallel with `ids` by add(); the mismatch test breaks this on purpose by popping an
    // id.
    std::vector<kvo::Rect<float>> boxes;
    std::vector<std::int32_t> ids;

    void add(const kvo::Rect<float>& box, std::int32_t id) {
        boxes.push_back(box);
        ids.push_back(id);
    }
};

// One answer of a classifier, in the annotation's terms, so it compares
// with what the scene placed.
using Answers = std::vector<Detection>;

// A sub-pipeline of the job: its shipped file, inputs and outputs exposed.
class SubPipeline {
public:
    // Loads the shipped file, exposes the three inputs and the listed outputs at index 0, then
    // builds and starts the pipeline at once. The loop uses the member outputs_, because the
    // parameter has already been moved from.
    SubPipeline(const std::string& file, std::vector<std::string> outputs) : outputs_(std::move(outputs)) {
        kvo::PipelineConfig c =
            kvo::PipelineConfig::load(std::string(VEXA_SOURCE_DIR) + "/pipelines/track_classify/" + file);
        for (const char* input : {"rgbFrame", "boxes", "trackIDs"}) c.exposeInputStream(input, 0);
        for (const auto& output : outputs_) c.exposeOutputStream(output, 0);
        pipeline_ = std::make_unique<kvo::Pipeline>(c, true);
        pipeline_->start();
    }
    // Stops and waits; wait() may throw after a failed pass (the mismatched-ids test), and the
    // exception is swallowed so that a destructor never throws.
    ~SubPipeline() {
        pipeline_->gracefulStop();
        try {
            pipeline_->wait();
        } catch (const kvo::Exception&) {
            // A test that failed the pass has checked the failure already.
        }
    }

    // One pass is one write to each of the three inputs. Temporaries built from `frame` and `s`
    // are written, which leaves the caller's objects usable for later passes.
    void write(const kvo::Mat& frame, const Selection& s) {
        pipeline_->writeInput("rgbFrame", kvo::Mat(frame));
        pipeline_->writeInput("boxes", std::vector<kvo::Rect<float>>(s.boxes));
        pipeline_->writeInput("trackIDs", std::vector<std::int32_t>(s.ids));
    }

    kvo::Pipeline& pipeline() { return *pipeline_; }

private:
    // Declared before pipeline_, so it is initialised first and the constructor body can read it.
    std::vector<std::string> outputs_;
    std::unique_ptr<kvo::Pipeline> pipeline_;
};

// Each sub-pipeline with the way to read one pass of its answers.
struct Classifier {
    const char* name;
    ObjectClass objectClass;
    // Opens a fresh, started SubPipeline for this classifier.
    std::function<std::unique_ptr<SubPipeline>()> open;
    // Reads one pass; checks that every list has one entry per box and,
    // where there is one, that the ids are those written.
    std::function<Answers(kvo::Pipeline&, const std::vector<std::int32_t>& written)> read;
};

// Reads one list and checks its size, then resizes to `expected` so the readers can index 0..n-1
// even after a failed check. For example, 2 entries for 3 boxes gives a third default value
// instead of reading out of range.
template <class T>
std::vector<T> readList(kvo::Pipeline& p, const std::string& name, std::size_t expected) {
    auto list = p.readOutput<std::vector<T>>(name);
    EXPECT_EQ(list.size(), expected) << name;
    list.resize(expected);
    return list;
}

// Checks that resultIDs echoes the written ids, then fills only the vehicle fields of each
// Detection; every other field stays default, so the result compares directly with readingsOf(d,
// Vehicle).
Answers readVehicles(kvo::Pipeline& p, const std::vector<std::int32_t>& written) {
    const std::size_t n = written.size();
    EXPECT_EQ(p.readOutput<std::vector<std::int32_t>>("resultIDs"), written);
    const auto makeModels = readList<std::string>(p, "makeModels", n);
    const auto makeModelScores = readList<float>(p, "makeModelScores", n);
    const auto makeModelStables = readList<bool>(p, "makeModelStables", n);
    const auto colors = readList<std::string>(p, "colors", n);
    const auto colorScores = readList<float>(p, "colorScores", n);
    const auto colorStables = readList<bool>(p, "colorStables", n);
    Answers answers(n);
    for (std::size_t i = 0; i < n; ++i) {
        answers[i].makeModel = makeModels[i];
        answers[i].makeModelScore = makeModelScores[i];
        answers[i].makeModelStable = makeModelStables[i];
        answers[i].color = colors[i];
        answers[i].colorScore = colorScores[i];
        answers[i].colorStable = colorStables[i];
    }
    return answers;
}

// Reads no id list, since kLPROutputs exposes none. The "states" outputs are stored as the
// detection's region fields.
Answers readPlates(kvo::Pipeline& p, const std::vector<std::int32_t>& written) {
    const std::size_t n = written.size();
    const auto strings = readList<std::string>(p, "resultStrings", n);
    const auto stringScores = readList<float>(p, "resultStringScores", n);
    const auto stringStables = readList<bool>(p, "resultStringStables", n);
    const auto states = readList<std::string>(p, "resultStates", n);
    const auto stateScores = readList<float>(p, "resultStateScores", n);
    const auto stateStables = readList<bool>(p, "resultStateStables", n);
    Answers answers(n);
    for (std::size_t i = 0; i < n; ++i) {
        answers[i].plateString = strings[i];
        answers[i].stringScore = stringScores[i];
        answers[i].stringStable = stringStables[i];
        answers[i].region = states[i];
        answers[i].regionScore = stateScores[i];
        answers[i].regionStable = stateStables[i];
    }
    return answers;
}

// Checks the echoed ids like readVehicles, then fills the seven face fields, including faceScore.
Answers readFaces(kvo::Pipeline& p, const std::vector<std::int32_t>& written) {
    const std::size_t n = written.size();
    EXPECT_EQ(p.readOutput<std::vector<std::int32_t>>("resultIDs"), written);
    const auto ages = readList<float>(p, "resultAges", n);
    const auto ageScores = readList<float>(p, "resultAgeScores", n);
    const auto ageStables = readList<bool>(p, "resultAgeStables", n);
    const auto genders = readList<std::string>(p, "resultGenders", n);
    const auto genderScores = readList<float>(p, "resultGenderScores", n);
    const auto genderStables = readList<bool>(p, "resultGenderStables", n);
    const auto faceScores = readList<float>(p, "resultFaceScores", n);
    Answers answers(n);
    for (std::size_t i = 0; i < n; ++i) {
        answers[i].age = ages[i];
        answers[i].ageScore = ageScores[i];
        answers[i].ageStable = ageStables[i];
        answers[i].gender = genders[i];
        answers[i].genderScore = genderScores[i];
        answers[i].genderStable = genderStables[i];
        answers[i].faceScore = faceScores[i];
    }
    return answers;
}

// What a classifier of `c` answers for `d`: its class's readings, nothing else.
Detection readingsOf(const Detection& d, ObjectClass c) {
    // A default Detection is the expected answer for any box whose placed object is of another
    // class; Person has no classifier and also yields it.
    Detection r;
    if (d.objectClass != c) return r;
    switch (c) {
        case ObjectClass::Vehicle:
            r.makeModel = d.makeModel;
            r.makeModelScore = d.makeModelScore;
            r.makeModelStable = d.makeModelStable;
            r.color = d.color;
            r.colorScore = d.colorScore;
            r.colorStable = d.colorStable;
            break;
        case ObjectClass::Plate:
            r.plateString = d.plateString;
            r.stringScore = d.stringScore;
            r.stringStable = d.stringStable;
            r.region = d.region;
            r.regionScore = d.regionScore;
            r.regionStable = d.regionStable;
            break;
        case ObjectClass::Face:
            r.age = d.age;
            r.ageScore = d.ageScore;
            r.ageStable = d.ageStable;
            r.gender = d.gender;
            r.genderScore = d.genderScore;
            r.genderStable = d.genderStable;
            r.faceScore = d.faceScore;
            break;
        case ObjectClass::Person: break;
    }
    return r;
}

// Output lists for the three sub-pipelines; only MMC and Face expose resultIDs, which is why
// readPlates skips the id check.
const std::vector<std::string> kMMCOutputs = {"resultIDs", "makeModels",  "makeModelScores", "makeModelStables",
                                              "colors",    "colorScores", "colorStables"};
const std::vector<std::string> kLPROutputs = {"resultStrings", "resultStringScores", "resultStringStables",
                                              "resultStates",  "resultStateScores",  "resultStateStables"};
const std::vector<std::string> kFaceOutputs = {"resultIDs",           "resultAges",      "resultAgeScores",
                                               "resultAgeStables",    "resultGenders",   "resultGenderScores",
                                               "resultGenderStables", "resultFaceScores"};

// The order here fixes the index shared with `subs` in the classifier test. Three entries, each
// expected to answer stable and unstable, give the six pairs checked at the end of that test.
const Classifier kClassifiers[] = {
    {"MMC", ObjectClass::Vehicle, [] { return std::make_unique<SubPipeline>("sub_mmc.yaml", kMMCOutputs); },
     readVehicles},
    {"LPR", ObjectClass::Plate, [] { return std::make_unique<SubPipeline>("sub_lpr.yaml", kLPROutputs); }, readPlates},
    {"Face", ObjectClass::Face, [] { return std::make_unique<SubPipeline>("sub_face.yaml", kFaceOutputs); }, readFaces},
};

// Compares fractions by cross-multiplying, with no division: {1,5} against (2,10) gives 1*10 ==
// 2*5. A non-positive denominator never matches.
bool sameTime(const kvo::Rational& a, std::int64_t num, std::int64_t den) {
    return a.denominator > 0 && a.numerator * den == num * a.denominator;
}

using Keep = std::function<bool(const Detection&)>;

// Fixture whose video is generated once for the whole suite and shared by every test.
class TrackClassifyPipelines : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id keeps concurrent runs of the suite from writing into the same directory.
        dir_ = fs::temp_directory_path() / ("vexa_track_classify_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        scene_ = vexa::sample::parseScene(kScene, "test scene");
        vexa::sample::writeVideoSample(scene_, video());
    }
    // Removes everything under dir_, including the annotation file that the shared-id test saves
    // there.
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    static std::string video() { return (dir_ / "scene.mp4").string(); }

    // Parameters are applied before the outputs are exposed. Callers must pass VIDEO_IN, since the
    // loaded file is not otherwise given the generated video.
    static std::unique_ptr<kvo::Pipeline> startMain(const std::map<std::string, std::string>& parameters) {
        kvo::PipelineConfig c =
            kvo::PipelineConfig::load(std::string(VEXA_SOURCE_DIR) + "/pipelines/track_classify/track_classify.yaml");
        c.applyParameters(parameters);
        for (const auto& name : kTrackOutputs) c.exposeOutputStream(name, 0);
        auto p = std::make_unique<kvo::Pipeline>(c, true);
        p->start();
        return p;
    }

    // Every frame until the end of the output.
    static std::vector<Tracks> runMain(const std::map<std::string, std::string>& parameters) {
        // Drains every frame; the OutputEof exception marks the normal end, and wait() then
        // surfaces any pipeline failure.
        const auto pipeline = startMain(parameters);
        std::vector<Tracks> frames;
        try {
            while (true) frames.push_back(readTracks(*pipeline));
        } catch (const kvo::Pipeline::OutputEof&) {
        }
        pipeline->wait();
        return frames;
    }

    // The scene's detections at `frame`, in scene order; the tracker test expects the track lists
    // in this same order.
    static std::vector<Detection> placedAt(int frame) {
        std::vector<Detection> out;
        for (const auto& p : vexa::sample::objectsAt(scene_, frame)) out.push_back(p.detection);
        return out;
    }

    static inline fs::path dir_;
    static inline vexa::sample::Scene scene_;
};

// The crop holds exactly the frame's pixels under the box.
void expectCropOf(const kvo::Mat& crop, const kvo::Mat& frame, const kvo::Rect<float>& box) {
    // Sizes are compared after truncating the float box to int. The crop must have no origin,
    // unlike the frame it came from.
    ASSERT_EQ(crop.cols(), static_cast<int>(box.width));
    ASSERT_EQ(crop.rows(), static_cast<int>(box.height));
    EXPECT_EQ(crop.origin(), nullptr);
    for (int y = 0; y < crop.rows(); ++y) {
        // Three bytes per pixel: for box x=4, y=2, width 12, crop row y must equal 36 bytes of
        // frame row 2+y starting at byte 12.
        const std::uint8_t* source = frame.ptr(static_cast<int>(box.y) + y) + static_cast<int>(box.x) * 3;
        ASSERT_EQ(std::memcmp(crop.ptr(y), source, static_cast<std::size_t>(crop.cols()) * 3), 0) << "row " << y;
    }
}

}  // namespace

// Each case gives parameters and a predicate; the expected tracks per frame are the placed
// detections that the predicate keeps, in scene order.
TEST_F(TrackClassifyPipelines, TrackerListsEveryEnabledClassInFileOrderFilteredLikeDetections) {
    const struct {
        const char* name;
        std::map<std::string, std::string> parameters;
        Keep keep;
    } cases[] = {
        {"defaults", {}, [](const Detection&) { return true; }},
        // What the job applies: the request's detection types, thresholds and tracker type.
        {"a vehicle label and a class, any tracker type",
         {{"enabledClasses", "[ car, Face ]"}, {"trackerType", "anything"}},
         [](const Detection& d) {
             // Among vehicles only the "car" label is enabled, so the bus (id 3) and the motorbike
             // (id 6) drop out.
             return d.objectClass == ObjectClass::Face || (d.objectClass == ObjectClass::Vehicle && d.label == "car");
         }},
        {"size threshold on the clipped box",
         {{"sizeThreshold", "100"}, {"trackerType", ""}},
         [](const Detection& d) { return d.box.width * d.box.height >= 100; }},
        {"confidence threshold, plates and persons",
         {{"enabledClasses", "[licenseplate,person,vehicle]"}, {"confidenceThreshold", "0.65"}},
         [](const Detection& d) { return d.objectClass != ObjectClass::Face && d.score >= 0.65f; }},
        {"nothing enabled", {{"enabledClasses", "[  ]"}}, [](const Detection&) { return false; }},
    };
    // Each case runs a fresh main pipeline over the same generated video.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> parameters = c.parameters;
        // VIDEO_IN is added to every case, overriding nothing in the case's own map.
        parameters["VIDEO_IN"] = video();
        const std::vector<Tracks> frames = runMain(parameters);
        // A wrong frame count would make the per-frame indexing below meaningless, so this is
        // asserted, not merely expected.
        ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
        for (int i = 0; i < kFrames; ++i) {
            SCOPED_TRACE("frame " + std::to_string(i));
            const Tracks& t = frames[i];
            EXPECT_TRUE(sameTime(t.timestamp, i, kFps));
            std::vector<Detection> expected;
            for (const Detection& d : placedAt(i)) {
                if (c.keep(d)) expected.push_back(d);
            }
            // Sizes are asserted first, so that indexing by k below stays in range.
            ASSERT_EQ(t.ids.size(), expected.size());
            ASSERT_EQ(t.boxes.size(), expected.size());
            ASSERT_EQ(t.labels.size(), expected.size());
            ASSERT_EQ(t.scores.size(), expected.size());
            ASSERT_EQ(t.crops.size(), expected.size());
            for (std::size_t k = 0; k < expected.size(); ++k) {
                EXPECT_EQ(t.ids[k], expected[k].trackId);
                EXPECT_EQ(t.boxes[k], expected[k].box);
                EXPECT_EQ(t.labels[k], trackLabel(expected[k]));
                EXPECT_EQ(t.scores[k], expected[k].score);
                // Uses the output box, which has already been checked against the expected box.
                expectCropOf(t.crops[k], t.frame, t.boxes[k]);
            }
        }
    }
}

TEST_F(TrackClassifyPipelines, ClassifiersAnswerEachBoxWrittenWithAMainFrameFromItsAnnotation) {
    const auto main = startMain({{"VIDEO_IN", video()}});
    std::vector<std::unique_ptr<SubPipeline>> subs;
    // One sub-pipeline per classifier, index-aligned with kClassifiers and reused for all frames.
    for (const Classifier& c : kClassifiers) subs.push_back(c.open());
    // Each flag and text run changes within the video, so every reading is seen both ways.
    std::set<std::tuple<const char*, bool>> stableSeen;
    for (int i = 0; i < kFrames; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const Tracks t = readTracks(*main);
        // Classifiers answer from the frame's origin (source and timestamp), so the main pipeline
        // must attach it.
        ASSERT_NE(t.frame.origin(), nullptr);
        EXPECT_EQ(t.frame.origin()->source, video());
        EXPECT_EQ(t.frame.origin()->timestamp, t.timestamp);
        const std::vector<Detection> placed = placedAt(i);
        for (std::size_t c = 0; c < std::size(kClassifiers); ++c) {
            const Classifier& classifier = kClassifiers[c];
            SCOPED_TRACE(classifier.name);
            // The class's tracks, then a box of another class and one of no annotation.
            Selection s;
            // Track ids are unique across classes in this scene, so the id alone finds the placed
            // detection.
            for (std::size_t k = 0; k < t.ids.size(); ++k) {
                const auto d = std::find_if(placed.begin(), placed.end(),
                                            [&](const Detection& p) { return p.trackId == t.ids[k]; });
                ASSERT_NE(d, placed.end());
                if (d->objectClass == classifier.objectClass) s.add(t.boxes[k], t.ids[k]);
            }
            // Id 2 is the plate and id 1 the first vehicle; both are present in every frame. The
            // vehicle classifier gets the plate, the others get the vehicle, so the box is always
            // a real track of another class.
            const std::int32_t otherClass = classifier.objectClass == ObjectClass::Vehicle ? 2 : 1;
            s.add({1, 1, 8, 8}, otherClass);
            // Id 99 is placed nowhere, so it must get an empty answer.
            s.add({2, 2, 8, 8}, 99);
            subs[c]->write(t.frame, s);
            const Answers answers = classifier.read(subs[c]->pipeline(), s.ids);
            ASSERT_EQ(answers.size(), s.ids.size());
            for (std::size_t k = 0; k < s.ids.size(); ++k) {
                const auto d = std::find_if(placed.begin(), placed.end(), [&](const Detection& p) {
                    return p.trackId == s.ids[k] && p.objectClass == classifier.objectClass;
                });
                // The class filter in the search makes the other-class and id-99 boxes expect a
                // default Detection.
                const Detection expected = d == placed.end() ? Detection{} : readingsOf(*d, classifier.objectClass);
                EXPECT_EQ(answers[k], expected) << "id " << s.ids[k];
                // readingsOf clears the other classes' fields, so this is the classifier's own
                // flag: make/model, plate string or age.
                const bool stable = expected.makeModelStable || expected.stringStable || expected.ageStable;
                // Only boxes with an annotation of the classifier's class count toward the
                // stable/unstable pairs.
                if (d != placed.end()) stableSeen.insert({classifier.name, stable});
            }
        }
    }
    EXPECT_EQ(stableSeen.size(), 6u) << "each classifier answers unstable and stable readings";
}

TEST_F(TrackClassifyPipelines, ClassifiersAnswerEveryPassAndRefuseIdsThatDoNotMatchTheBoxes) {
    const auto main = startMain({{"VIDEO_IN", video()}});
    const Tracks t = readTracks(*main);
    // One frame is enough for this test, so the main pipeline is stopped at once.
    main->fastStop();
    for (const Classifier& classifier : kClassifiers) {
        SCOPED_TRACE(classifier.name);
        const auto sub = classifier.open();
        Selection annotated;
        // Ids 1, 2 and 5 are the vehicle, the plate and the face, so each classifier matches
        // exactly one of the three.
        annotated.add({0, 0, 10, 10}, 1);
        annotated.add({0, 0, 10, 10}, 2);
        annotated.add({0, 0, 10, 10}, 5);

        // A frame without origin (a copy of its pixels): an empty answer for each box.
        sub->write(t.frame.clone(), annotated);
        // Answers(3) is three default Detections.
        EXPECT_EQ(classifier.read(sub->pipeline(), annotated.ids), Answers(3));
        // No box: one empty value per output.
        sub->write(t.frame, {});
        // With zero boxes each reader expects zero-length lists and returns no answers.
        EXPECT_TRUE(classifier.read(sub->pipeline(), {}).empty());
        // The same frame still answers after both.
        sub->write(t.frame, annotated);
        const Answers answers = classifier.read(sub->pipeline(), annotated.ids);
        // Only the box of the classifier's own class is answered; the other two stay empty.
        EXPECT_EQ(std::count(answers.begin(), answers.end(), Detection{}), 2);

        // Ids that do not pair with the boxes fail the pass: reads end in the error, never wait.
        Selection mismatched = annotated;
        // Two ids for three boxes.
        mismatched.ids.pop_back();
        sub->write(t.frame, mismatched);
        EXPECT_THROW(
            {
                try {
                    classifier.read(sub->pipeline(), mismatched.ids);
                } catch (const kvo::Pipeline::OutputEof&) {
                    // An OutputEof would mean the pass failed without reporting why, so it is
                    // counted as a failure here and not rethrown.
                    ADD_FAILURE() << "the failure ended the output silently";
                } catch (const kvo::Exception& e) {
                    EXPECT_THAT(e.what(), HasSubstr("'trackIDs' holds 2 ids for 3 'boxes'"));
                    // Rethrown so that EXPECT_THROW sees the kvo::Exception.
                    throw;
                }
            },
            kvo::Exception);
    }
}

TEST_F(TrackClassifyPipelines, ClassifiersTakeTheirOwnClassWhenClassesShareAnIdAndFollowTheFramesSource) {
    // Annotations alone: the classifiers read the source's annotations, never the source.
    const std::string shared = (dir_ / "shared-ids.mp4").string();
    // Annotations only, with no video: one vehicle, plate and face sharing id 7, all on frame 3.
    kvo::annotations::Annotations a;
    a.fps = 10;
    a.frameCount = 5;
    Detection vehicle;
    vehicle.objectClass = ObjectClass::Vehicle;
    vehicle.trackId = 7;
    vehicle.label = "car";
    vehicle.makeModel = "car:Zentra:Vale:2019";
    vehicle.colorStable = true;
    Detection plate;
    plate.objectClass = ObjectClass::Plate;
    plate.trackId = 7;
    plate.plateString = "7ZK204";
    plate.regionStable = true;
    Detection face;
    face.objectClass = ObjectClass::Face;
    face.trackId = 7;
    face.age = 41.5f;
    face.genderStable = true;
    a.frames[3] = {vehicle, plate, face};
    // Saved where annotationPathFor places annotations for `shared`.
    kvo::annotations::save(kvo::annotations::annotationPathFor(shared), a);

    kvo::Mat frame(8, 8);
    // The origin points to `shared` at {3, 10}, which is frame 3 at 10 fps.
    frame.setOrigin({shared, {3, 10}});
    kvo::Mat elsewhere(8, 8);
    // The same time, but a source with no annotations saved for it.
    elsewhere.setOrigin({(dir_ / "unannotated.mp4").string(), {3, 10}});
    Selection seven;
    seven.add({0, 0, 4, 4}, 7);
    for (const Classifier& classifier : kClassifiers) {
        SCOPED_TRACE(classifier.name);
        const auto sub = classifier.open();
        sub->write(frame, seven);
        // The detection of this classifier's class among the three that share id 7.
        const Detection own = classifier.objectClass == ObjectClass::Vehicle ? vehicle
                              : classifier.objectClass == ObjectClass::Plate ? plate
                                                                             : face;
        EXPECT_EQ(classifier.read(sub->pipeline(), seven.ids), Answers{readingsOf(own, classifier.objectClass)});
        // A source without annotations, then the first again: each frame follows its own source.
        sub->write(elsewhere, seven);
        // A single empty answer: no annotation found for that source.
        EXPECT_EQ(classifier.read(sub->pipeline(), seven.ids), Answers(1));
        sub->write(frame, seven);
        // The first source again, answered as before, so an answer does not carry over from the
        // previous frame's source.
        EXPECT_EQ(classifier.read(sub->pipeline(), seven.ids), Answers{readingsOf(own, classifier.objectClass)});
    }
}
