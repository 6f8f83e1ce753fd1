// Face identification over a real engine pipeline: reuse, the result document, failures.
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "jobs/face/PplnWrapRecoFace.h"
#include "kvo/core/Exception.hpp"
#include "kvo/engine/NodeRegistry.hpp"
#include "server/VexaConfig.h"
#include "server/jobs/pipelineTypes.h"
#include "tests/face/FaceRequests.h"
#include "tests/support/LogCapture.h"

namespace fs = std::filesystem;
using nlohmann::json;
using IntList = std::vector<std::int32_t>;
using FloatList = std::vector<float>;

namespace {

// What the lookup node answers per image path; "throw" fails the pipeline.
struct Answers {
    // One mutex guards both containers, because FaceLookup nodes are built and run by the engine
    // while the test thread fills in answers and reads the build list.
    std::mutex mutex;
    // Keyed by the exact IMAGEPATH text; a path with no entry gets two empty lists from process.
    std::map<std::string, std::pair<IntList, FloatList>> byPath;
    std::vector<std::string> nodesBuiltFor;  // the "database" option of every node built
};
// A single global, because the node is created by the registry factory from its options alone;
// SetUp empties it before each test.
Answers answers;

class FaceLookup : public kvo::Node {
public:
    // Runs once per node built, so the size of nodesBuiltFor tells the tests how many pipelines
    // were built: 1 when reused, 2 after a rebuild.
    explicit FaceLookup(const kvo::NodeOptions& options) {
        std::lock_guard lock(answers.mutex);
        answers.nodesBuiltFor.push_back(options.getText("database"));
    }
    bool process(const kvo::NodeInputs& in, kvo::NodeOutputs& out) override {
        const std::string& path = in.get<std::string>("path");
        // The last test expects this failure to reach the caller of Wait as kvo::Exception, and
        // expects the wrapper to have dropped its pipeline by then.
        if (path == "throw") throw std::runtime_error("unreadable image");
        // Left empty for an unknown path such as /img/none.jpg, which yields {"faces":[]}.
        std::pair<IntList, FloatList> answer;
        {
            std::lock_guard lock(answers.mutex);
            // Copied under the lock so the moves below touch only this local pair.
            if (auto it = answers.byPath.find(path); it != answers.byPath.end()) answer = it->second;
        }
        out.set("ids", std::move(answer.first));
        out.set("scores", std::move(answer.second));
        return true;
    }
};

// The port and option types must agree with what process sets (IntList ids, FloatList scores) and
// with the names identify.yaml wires.
kvo::NodeSpecification describeFaceLookup() {
    kvo::NodeSpecification contract;
    contract.inputs["path"] = {kvo::VariantType::Text, true, ""};
    contract.outputs["ids"] = {kvo::VariantType::IntList, true, ""};
    contract.outputs["scores"] = {kvo::VariantType::FloatList, true, ""};
    contract.options["database"] = {kvo::OptionKind::Text, "", ""};
    return contract;
}

// Registered during static initialisation under the type name identify.yaml uses; SetUp asserts
// that it took.
const kvo::NodeRegistration registration("TestFaceLookup", describeFaceLookup, kvo::createNode<FaceLookup>);

class NoThreadPipeline : public kvo::Pipeline {
public:
    using kvo::Pipeline::Pipeline;
    // Every start throws, so the wrapper's Start meets the kvo::Exception path without any thread
    // being created.
    void start() override { throw kvo::Exception("cannot start its thread"); }
};

// Optionally builds pipelines whose start fails, as the engine does when it cannot start its thread.
class RecoFaceJob : public PplnWrapRecoFace {
public:
    using PplnWrapRecoFace::PplnWrapRecoFace;
    // Read only when a pipeline is built; tests flip it between builds to make one Start fail and
    // the next succeed.
    bool failStarts = false;
    // Reads the protected pointer directly, so a test can see a dropped pipeline without calling
    // Wait.
    bool hasPipeline() const { return _pipeline != nullptr; }

protected:
    void buildPipeline() override {
        if (!failStarts) return PplnWrapRecoFace::buildPipeline();
        // Built from the same _pipelineConfig the base uses, so only the start behaviour differs.
        _pipeline = std::make_unique<NoThreadPipeline>(_pipelineConfig, true);
    }
};

class RecoFacePipeline : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(registration.registered());
        // The process id keeps concurrent test processes from sharing a directory.
        dir = fs::temp_directory_path() / ("vexa-recoface-" + std::to_string(::getpid()));
        fs::create_directories(dir / "face");
        ::setenv("DIR_PIPELINES_BASE", dir.c_str(), 1);
        // The config names the folder face and the main file identify.yaml, both created below
        // dir, which DIR_PIPELINES_BASE points at.
        std::ofstream(dir / "cfg") << "PipelineFaceRecoFolder:face\nPipelineRecoFaceIdentifyMain:identify.yaml\n";
        // DATABASE defaults to null and is fed into the lookup's database option; the tests see
        // dbFaces arrive there, e.g. "/db/faces.db" in nodesBuilt.
        std::ofstream(dir / "face" / "identify.yaml") << R"(
parameters:
  DATABASE: ~
nodes:
  - name: lookup
    type: TestFaceLookup
    inputs:
      path: IMAGEPATH
    outputs:
      ids: ids
      scores: scores
    options:
      database: ${DATABASE}
)";
        // Loads the config written above, so it must come after both files exist.
        VexaConfig::Create((dir / "cfg").string());
        std::lock_guard lock(answers.mutex);
        answers.byPath.clear();
        answers.nodesBuiltFor.clear();
    }
    void TearDown() override {
        ::unsetenv("DIR_PIPELINES_BASE");
        // Re-creates the global config from a path that does not exist, so no later test sees this
        // temporary directory.
        VexaConfig::Create("/nonexistent/vexaServerConfig.cfg");
        fs::remove_all(dir);
    }

    // A later call for the same path replaces the earlier answer.
    static void answer(const std::string& path, IntList ids, FloatList scores) {
        std::lock_guard lock(answers.mutex);
        answers.byPath[path] = {std::move(ids), std::move(scores)};
    }
    static std::vector<std::string> nodesBuilt() {
        std::lock_guard lock(answers.mutex);
        return answers.nodesBuiltFor;
    }
    static std::shared_ptr<RequestInfo> request(const std::string& dbFaces, const std::string& imagePath) {
        // Group "g" and the database path; the image path is set afterwards because it is what
        // changes between requests to one job.
        auto r = vexa::test::faceRequest(kPipelineTypeRecoFace, "g", dbFaces);
        r->setString("imagePath", imagePath);
        return r;
    }
    // Start then Wait, as a worker runs a job; the result document.
    static json identify(PplnWrapRecoFace& job) {
        // Starts as an empty object so Wait only has to fill in the faces key.
        json result = json::object();
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_TRUE(job.Start());
        EXPECT_TRUE(job.Wait(result));
        return result;
    }

    fs::path dir;
};

}  // namespace

// Two requests on one database: one setParams, one pipeline start and one built node, while the
// second image's answer still comes back through the same pipeline.
TEST_F(RecoFacePipeline, ASecondRequestForTheDatabaseReusesTheRunningPipeline) {
    vexa::test::LogCapture log;
    answer("/img/one.jpg", {4}, {0.5f});
    answer("/img/two.jpg", {8, 9}, {0.25f, 0.75f});
    RecoFaceJob job(request("/db/faces.db", "/img/one.jpg"));
    ASSERT_TRUE(job.CreatePipeline());
    EXPECT_EQ(identify(job), (json{{"faces", {{{"id", 4}, {"score", 0.5}}}}}));

    // No CreatePipeline here: the job swaps its request and reuses the pipeline already running.
    job.SetRequestInfo(request("/db/faces.db", "/img/two.jpg"));
    ASSERT_TRUE(job.MatchesRequestInfo(request("/db/faces.db", "/img/two.jpg")));
    EXPECT_EQ(identify(job), (json{{"faces", {{{"id", 8}, {"score", 0.25}}, {{"id", 9}, {"score", 0.75}}}}}));
    EXPECT_EQ(nodesBuilt(), std::vector<std::string>{"/db/faces.db"});
    EXPECT_EQ(log.countContaining("PplnWrapRecoFace.setParams: dbFaces=/db/faces.db"), 1u);
    EXPECT_EQ(log.countContaining("PplnWrapRecoFace.Start: pipeline start"), 1u);
    EXPECT_TRUE(log.contains("PplnWrapRecoFace.Wait: ids.size=2  scores.size=2  IMAGEPATH=/img/two.jpg"));

    // The pool calls CreatePipeline only for a new job; even so it keeps the running pipeline.
    EXPECT_TRUE(job.CreatePipeline());
    EXPECT_TRUE(log.contains("PplnWrapRecoFace.CreatePipeline: pipeline already exists"));
    EXPECT_EQ(identify(job), (json{{"faces", {{{"id", 8}, {"score", 0.25}}, {{"id", 9}, {"score", 0.75}}}}}));
    // Still the single node from the first build.
    EXPECT_EQ(nodesBuilt().size(), 1u);
}

// 0.85f widened to double prints as 0.8500000238418579, the float's exact value; NaN, inf and -inf
// each become null, as JSON has no non-finite numbers.
TEST_F(RecoFacePipeline, ScoresWidenToDoubleAndNonFiniteOnesAreNull) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    answer("/img/many.jpg", {1, 2, 3, 4}, {0.85f, nan, inf, -inf});
    RecoFaceJob job(request("/db/faces.db", "/img/none.jpg"));
    ASSERT_TRUE(job.CreatePipeline());
    const json empty = identify(job);
    // Compared as dumped text so the exact digits and the null spelling are fixed.
    EXPECT_EQ(empty.dump(), R"({"faces":[]})");

    job.SetRequestInfo(request("/db/faces.db", "/img/many.jpg"));
    const json faces = identify(job);
    EXPECT_EQ(faces.dump(), R"({"faces":[{"id":1,"score":0.8500000238418579},{"id":2,"score":null},)"
                            R"({"id":3,"score":null},{"id":4,"score":null}]})");
}

// The faces list takes the shorter length: 3 ids with 1 score give one face, 1 id with 2 scores
// give one face, and each mismatch is logged.
TEST_F(RecoFacePipeline, ListsOfDifferentLengthsGiveTheShorterWithAnError) {
    vexa::test::LogCapture log;
    answer("/img/more-ids.jpg", {1, 2, 3}, {0.5f});
    answer("/img/more-scores.jpg", {7}, {0.5f, 0.25f});
    RecoFaceJob job(request("/db/faces.db", "/img/more-ids.jpg"));
    ASSERT_TRUE(job.CreatePipeline());
    EXPECT_EQ(identify(job), (json{{"faces", {{{"id", 1}, {"score", 0.5}}}}}));
    EXPECT_TRUE(log.contains("PplnWrapRecoFace.jsonifyResult: ids.size=3 differs from scores.size=1"));

    job.SetRequestInfo(request("/db/faces.db", "/img/more-scores.jpg"));
    EXPECT_EQ(identify(job), (json{{"faces", {{{"id", 7}, {"score", 0.5}}}}}));
    // One log line per mismatched result, two in all.
    EXPECT_EQ(log.countContaining("differs from scores.size"), 2u);
}

// After a failed start the job holds no pipeline, Wait refuses, and the next Start builds a new
// one.
TEST_F(RecoFacePipeline, AFailedStartDropsThePipelineSoARetryBuildsANewOne) {
    vexa::test::LogCapture log;
    answer("/img/one.jpg", {4}, {0.5f});
    RecoFaceJob job(request("/db/faces.db", "/img/one.jpg"));
    ASSERT_TRUE(job.CreatePipeline());
    job.failStarts = true;
    // Start returns false rather than throwing, after logging the engine's message.
    EXPECT_FALSE(job.Start());
    EXPECT_TRUE(
        log.contains("PplnWrapRecoFace.Start: _pipeline Exiting for kvo::Exception  exc=cannot start its thread"));
    // Checked without Wait: a read from a pipeline that never started would block.
    ASSERT_FALSE(job.hasPipeline());
    json result = json::object();
    // With no pipeline Wait returns false at once and logs, instead of reading.
    EXPECT_FALSE(job.Wait(result));
    EXPECT_TRUE(log.contains("PplnWrapRecoFace.Wait: NO pipeline"));

    job.failStarts = false;
    EXPECT_EQ(identify(job), (json{{"faces", {{{"id", 4}, {"score", 0.5}}}}}));
    // Two lookup nodes over the test, so the retry did not reuse the dropped pipeline.
    EXPECT_EQ(nodesBuilt().size(), 2u);
}

// A node failure during Wait propagates as kvo::Exception, but only after the job has released its
// pipeline, so the next request builds afresh.
TEST_F(RecoFacePipeline, AFailingPipelineInWaitIsDroppedBeforeTheFailurePropagates) {
    answer("/img/one.jpg", {4}, {0.5f});
    // "throw" as the image path makes FaceLookup::process throw.
    RecoFaceJob job(request("/db/faces.db", "throw"));
    ASSERT_TRUE(job.CreatePipeline());
    ASSERT_TRUE(job.Start());
    json result = json::object();
    EXPECT_THROW(job.Wait(result), kvo::Exception);
    EXPECT_FALSE(job.hasPipeline());

    job.SetRequestInfo(request("/db/faces.db", "/img/one.jpg"));
    EXPECT_EQ(identify(job), (json{{"faces", {{{"id", 4}, {"score", 0.5}}}}}));
    EXPECT_EQ(nodesBuilt().size(), 2u);
}
