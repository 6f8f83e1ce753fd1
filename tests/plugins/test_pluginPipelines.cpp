// Pipelines that use the plug-ins by name: face deletion at work on an
// enrolled database, and the plug-ins whose node types the platform lacks.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kvo/core/Exception.hpp"
#include "kvo/engine/NodeRegistry.hpp"
#include "kvo/engine/Pipeline.hpp"
#include "tools/sample/Sample.hpp"
#include "tools/sample/Scene.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using IntList = std::vector<std::int32_t>;

namespace {

// "TestKeys": a source that emits its option "keys" once, then ends.
class Keys : public kvo::Node {
public:
    // Reads option keys as an integer list once, at construction.
    explicit Keys(const kvo::NodeOptions& options) : keys_(options.getIntList("keys")) {}
    // done_ makes the source emit exactly once: the first call sets keys and returns true, and
    // every later call returns false without setting any output.
    bool process(const kvo::NodeInputs&, kvo::NodeOutputs& out) override {
        if (done_) return false;
        done_ = true;
        // keys_ is const, so each emission hands a new vector built from it.
        out.set("keys", IntList(keys_));
        return true;
    }

private:
    const IntList keys_;
    bool done_ = false;
};

// One IntList output and one IntList option with no default (nullopt), marked as a source so the
// node takes no inputs.
kvo::NodeSpecification describeKeys() {
    kvo::NodeSpecification contract;
    contract.outputs["keys"] = {kvo::VariantType::IntList, true, ""};
    contract.options["keys"] = {kvo::OptionKind::IntList, std::nullopt, ""};
    contract.source = true;
    return contract;
}

// Registered during static initialization; SetUp asserts it took effect before any pipeline names
// TestKeys.
const kvo::NodeRegistration registration("TestKeys", describeKeys, kvo::createNode<Keys>);

// Forgets the faces of the keys in KEYS, through the plug-in's sub-pipeline.
const char* const kForget = R"(
parameters:
  DATABASE: ~
  KEYS: ~
nodes:
  - { name: keys, type: TestKeys, outputs: { keys: keys }, options: { keys: "${KEYS}" } }
  - { name: forget, type: Purgil, inputs: { id: keys }, options: { dbURL: "${DATABASE}", dbTable: faces } }
)";

// Adds the compiled-node library directory as a search path so node types such as Purgil can be
// found; the config is taken by value and returned changed.
kvo::PipelineConfig withPlugins(kvo::PipelineConfig config) {
    config.addSearchPath(kvo::NodeLanguage::Compiled, VEXA_NODE_LIBRARY_DIR);
    return config;
}

// start then wait: wait blocks until the pipeline has ended, so its effects on the database are
// complete on return.
void run(const kvo::PipelineConfig& config) {
    kvo::Pipeline pipeline(config, true);
    pipeline.start();
    pipeline.wait();
}

class FaceDeletion : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(registration.registered());
        // The directory name carries the process id, so separate test processes do not share a
        // database file.
        dir = fs::temp_directory_path() / ("vexa-purgil-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        database = (dir / "faces.db").string();
    }
    void TearDown() override { fs::remove_all(dir); }

    // A picture of one face of `identity`.
    std::string picture(int identity) {
        // A single face whose identity is the given number, so each picture shows a different
        // person.
        const json face = {{"class", "face"},          {"trackId", identity}, {"frames", {0, 0}},
                           {"from", {20, 20, 96, 96}}, {"score", 0.9},        {"identity", identity}};
        const json scene = {{"width", 160}, {"height", 140},           {"fps", 1},
                            {"frames", 1},  {"background", "#303030"}, {"objects", {face}}};
        const std::string path = (dir / ("person" + std::to_string(identity) + ".jpg")).string();
        vexa::sample::writeStillSample(vexa::sample::parseScene(scene.dump(), path), 0, path);
        return path;
    }
    // Reads images at(0) and at(1), so exactly the first two images are enrolled and fewer than
    // two throws; ids is the list of keys given in the same order.
    void enrol(const std::vector<std::string>& images, const std::string& ids) {
        kvo::PipelineConfig config =
            kvo::PipelineConfig::load(std::string(VEXA_SOURCE_DIR) + "/pipelines/face/face_enroll.yaml");
        config.applyParameters(
            {{"DATABASE", database}, {"IMAGES", "[" + images.at(0) + ", " + images.at(1) + "]"}, {"IDS", ids}});
        run(config);
    }
    // Writes one image path, reads one ids list, then stops gracefully and waits; scores is
    // exposed but never read.
    IntList identify(const std::string& image) {
        kvo::PipelineConfig config =
            kvo::PipelineConfig::load(std::string(VEXA_SOURCE_DIR) + "/pipelines/face/face_identify.yaml");
        config.applyParameters({{"DATABASE", database}});
        config.exposeInputStream("IMAGEPATH", 0);
        config.exposeOutputStream("ids", 0);
        config.exposeOutputStream("scores", 0);
        kvo::Pipeline pipeline(config, true);
        pipeline.start();
        pipeline.writeInput("IMAGEPATH", std::string(image));
        const IntList ids = pipeline.readOutput<IntList>("ids");
        pipeline.gracefulStop();
        pipeline.wait();
        return ids;
    }
    void forget(const std::string& keys) {
        // kForget feeds KEYS through TestKeys into the plug-in's Purgil node, which needs the
        // plug-in search path.
        kvo::PipelineConfig config = withPlugins(kvo::PipelineConfig::parse(kForget, "forget"));
        config.applyParameters({{"DATABASE", database}, {"KEYS", keys}});
        run(config);
    }

    fs::path dir;
    std::string database;
};

}  // namespace

// With 11 forgotten, the first person must match anything but 11 while the second still matches
// 22; once 22 is forgotten too, no face is left and identify is expected to return -1.
TEST_F(FaceDeletion, TheDeletionSubpipelineForgetsOnlyTheGivenKey) {
    const std::vector<std::string> people = {picture(1), picture(2)};
    enrol(people, "[11, 22]");
    ASSERT_EQ(identify(people[0]), IntList{11});
    ASSERT_EQ(identify(people[1]), IntList{22});

    forget("[11]");
    const IntList afterwards = identify(people[0]);
    ASSERT_EQ(afterwards.size(), 1u);
    EXPECT_NE(afterwards[0], 11);
    EXPECT_EQ(identify(people[1]), IntList{22});

    forget("[22]");
    EXPECT_EQ(identify(people[1]), IntList{-1}) << "the table is empty";
}

// Building the Arbiton and Vantor graphs must throw, naming each unknown node type with its node
// path inside the plug-in graph; DatabaseInsertFeatures must not be named since the platform
// provides it.
TEST(PluginPipelines, PluginsWhoseNodeTypesAreMissingFailToBuildNamingThem) {
    kvo::PipelineConfig config = withPlugins(kvo::PipelineConfig::parse(R"(
nodes:
  - name: decide
    type: Arbiton
    inputs: { ids: i, query: i, genders: t, genderScores: f, ages: f, ageScores: f, emotionMaps: t,
              emotionScores: f, faceBoxes: b, frontals: f, pitches: f, rolls: f, yaws: f }
    outputs: { resultIDs: r }
  - name: enrol
    type: Vantor
    inputs: { image: p, box: b, foundFace: f, id: i }
    options: { dbURL: faces.db, dbTable: faces }
)",
                                                                        "uses"));
    try {
        kvo::Pipeline pipeline(config, true);
        // Reached only if construction did not throw.
        ADD_FAILURE() << "built";
    } catch (const kvo::Exception& e) {
        const std::string what = e.what();
        EXPECT_THAT(what, HasSubstr("pipeline uses: "));
        EXPECT_THAT(what, HasSubstr("unknown node types: 'TrackAnalyticsBasic<int, string>' (node 'decide/node1'), "
                                    "'TrackAnalyticsBasic<int, float>' (node 'decide/node2')"));
        EXPECT_THAT(what, HasSubstr("'Noop' (node 'enrol/node1'), 'FilterStream' (node 'enrol/node2')"));
        EXPECT_THAT(what, HasSubstr("'ResizeImage' (node 'enrol/node73')"));
        EXPECT_THAT(what, Not(HasSubstr("DatabaseInsertFeatures"))) << "the platform has that one";
    }
}
