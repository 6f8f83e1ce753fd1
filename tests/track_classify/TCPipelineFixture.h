// The track-and-classify job over stand-in pipelines: a hub collects what it
// sends, a job subclass records what its reader hands to the track store.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "jobs/track_classify/PplnWrapTrackObjectsClassify.h"
#include "jobs/track_classify/TCLabels.h"
#include "server/VexaConfig.h"
#include "tests/support/HubFixture.h"
#include "tests/support/WaitWithin.h"
#include "tests/track_classify/TCTestNodes.h"

namespace tc_test {

namespace fs = std::filesystem;
using nlohmann::json;

// The frame index the stand-in source wrote into the image's width.
inline int frameIndexOf(const TCFrame& frame) { return frame.image.cols() - 4; }

// Records the reader's frames, selections and answers instead of keeping
// tracks; the test reads them after Wait has joined the reader.
class RecordingJob : public PplnWrapTrackObjectsClassify {
public:
    using PplnWrapTrackObjectsClassify::PplnWrapTrackObjectsClassify;
    using PplnWrapTrackObjectsClassify::setParams;
    using PplnWrapTrackObjectsClassify::startPipelines;
    using PplnWrapTrackObjectsClassify::writeFinalOutput;

    // One record per storeTracks call: the timestamp it was given, the index decoded from the
    // image width, and a copy of the frame's track ids.
    struct Stored {
        std::int64_t timestamp;
        int frameIndex;
        std::vector<std::int32_t> ids;
    };
    struct Analysed {
        int frameIndex;
        TCAnalytics results;
    };

    // True while any of the four pipelines is set.
    bool hasPipelines() const { return _pipeline || _pipelineMMC || _pipelineLPR || _pipelineFace; }

    int failStoreAt = -1;             // the frame whose store update fails
    int failRulesAt = -1;             // the frame whose car rules fail
    std::vector<Stored> stored;       // every frame the store was given
    // Atomic because another thread may poll the count while the reader adds to it. The vectors
    // around it are read only after Wait has joined the reader.
    std::atomic<int> storedCount{0};  // their count, for another thread to wait on
    std::vector<int> selectedFrames;  // the frames selected for analytics
    std::vector<Analysed> analysed;   // what the sub-pipelines answered

protected:
    bool storeTracks(std::int64_t frameTimestamp, const TCFrame& frame) override {
        stored.push_back({frameTimestamp, frameIndexOf(frame), frame.trackIDs});
        ++storedCount;
        // The failing frame is recorded before the failure is returned, so it still appears in
        // `stored`.
        return frameIndexOf(frame) != failStoreAt;
    }
    bool selectTracks(const TCFrame& frame, TCSelections& selected) override {
        selectedFrames.push_back(frameIndexOf(frame));
        // The references bind to `selected`'s own members, so the pushes below land in the
        // caller's selections.
        const std::pair<const std::string&, ClassSelection&> byLabel[] = {{tc::kCar, selected.vehicles},
                                                                          {tc::kLicenseplate, selected.plates},
                                                                          {tc::kFace, selected.faces},
                                                                          {tc::kPerson, selected.persons}};
        // Each track's label is compared with all four; a track whose label matches none is
        // selected nowhere. Boxes and ids are pushed together, so their indexes line up.
        for (std::size_t i = 0; i < frame.trackIDs.size(); ++i) {
            for (const auto& [label, selection] : byLabel) {
                if (frame.trackLabels[i] != label) continue;
                selection.boxes.push_back(frame.trackBoxes[i]);
                selection.ids.push_back(frame.trackIDs[i]);
            }
        }
        // Selection never fails here; only the store and the rules can be made to fail.
        return true;
    }
    const char* applyAttributes(std::int64_t, const TCFrame& frame, const TCSelections&,
                                const TCAnalytics& results) override {
        analysed.push_back({frameIndexOf(frame), results});
        // The results are recorded first. Only the frame named by failRulesAt gets the rule name
        // back as its failure; every other frame gets nullptr.
        return frameIndexOf(frame) == failRulesAt ? "updateTracksCar" : nullptr;
    }
};

// What the stand-in pipelines do.
struct MainOptions {
    // Written into the frame node's options as quoted strings, e.g. count: "25".
    int count = 25;
    std::string labels = "[car, licenseplate]";
    int zeroAt = -1;
    int farAt = -1;
    int failAt = -1;
};
// Written the same way into the options of each answer node it is given to.
struct AnswerOptions {
    int endAt = -1;
    int throwAt = -1;
    int delayAt = -1;
    int delayMs = 0;
};

class TCPipelineTest : public OneClientHubTest {
protected:
    static constexpr std::int32_t kRequestID = 7;

    // The hub comes up first, then the test nodes and their pass counts. The configuration must be
    // written and read before the pipeline files, which it locates through DIR_PIPELINES_BASE and
    // the folder it names.
    void SetUp() override {
        OneClientHubTest::SetUp();
        ASSERT_TRUE(testNodesRegistered());
        resetAnswerPasses();
        // The process id keeps test programs run side by side out of each other's folders.
        dir = fs::temp_directory_path() / ("vexa-tc-life-" + std::to_string(::getpid()));
        fs::create_directories(dir / "tc");
        ::setenv("DIR_PIPELINES_BASE", dir.c_str(), 1);
        // The stream is a temporary, so it is closed and flushed at the end of this statement,
        // before Create reads the file.
        std::ofstream(dir / "cfg") << "PipelineTrackObjectsClassifyFolder:tc\n"
                                      "PipelineTrackObjectsClassifyMain:main.yaml\n"
                                      "PipelineTrackObjectsClassifySubMMC:mmc.yaml\n"
                                      "PipelineTrackObjectsClassifySubLPR:lpr.yaml\n"
                                      "PipelineTrackObjectsClassifySubFace:face.yaml\n";
        VexaConfig::Create((dir / "cfg").string());
        // Default options, so a test that never calls writePipelines still has all four files.
        writePipelines({}, {}, {});
    }
    // Undone in reverse order. Recreating the configuration from a missing file keeps later tests
    // from seeing this folder.
    void TearDown() override {
        ::unsetenv("DIR_PIPELINES_BASE");
        VexaConfig::Create("/nonexistent/vexaServerConfig.cfg");
        fs::remove_all(dir);
        OneClientHubTest::TearDown();
    }

    // Writes the four pipeline files; `lprType` replaces the plate reader's
    // node type (an unknown one makes that pipeline fail to build).
    void writePipelines(const MainOptions& main, const AnswerOptions& mmc, const AnswerOptions& lpr,
                        const std::string& lprType = "TestTCAnswer") {
        // Only the frame node's options come from the test; every value sits inside quotes.
        std::ofstream(dir / "tc" / "main.yaml")
            << R"(
parameters:
  VIDEO_IN: "none"
nodes:
  - name: frames
    type: TestTCFrames
    outputs: { trackIDs: trackIDs, trackBoxes: trackBoxes, trackLabels: trackLabels, trackScores: trackScores,
               trackCrops: trackCrops, image: oneVideoFrame, timestamp: oneFrameTimestamp }
    options: { video: "${VIDEO_IN}", count: ")"
            << main.count << R"(", labels: ")" << main.labels << R"(", zeroAt: ")" << main.zeroAt << R"(", farAt: ")"
            << main.farAt << R"(", failAt: ")" << main.failAt << "\" }\n";
        // Only the makeModel node takes the test's options; the colour node always gets the
        // defaults.
        writeSub("mmc.yaml", {{"makeModel", "TestTCAnswer", "mmc", mmc,
                               "{ ids: resultIDs, texts: makeModels, scores: makeModelScores, "
                               "stables: makeModelStables, values: \"-\" }"},
                              {"color",
                               "TestTCAnswer",
                               "mmc-color",
                               {},
                               "{ ids: \"-\", texts: colors, scores: colorScores, stables: colorStables, "
                               "values: \"-\" }"}});
        // `lprType` replaces only the string node's type; the state node stays TestTCAnswer.
        writeSub("lpr.yaml", {{"string", lprType, "lpr", lpr,
                               "{ ids: \"-\", texts: resultStrings, scores: resultStringScores, "
                               "stables: resultStringStables, values: \"-\" }"},
                              {"state",
                               "TestTCAnswer",
                               "lpr-state",
                               {},
                               "{ ids: \"-\", texts: resultStates, scores: resultStateScores, "
                               "stables: resultStateStables, values: \"-\" }"}});
        // Both face nodes always get the default options.
        writeSub("face.yaml", {{"age",
                                "TestTCAnswer",
                                "face",
                                {},
                                "{ ids: resultIDs, texts: \"-\", scores: resultAgeScores, "
                                "stables: resultAgeStables, values: resultAges }"},
                               {"gender",
                                "TestTCAnswer",
                                "face-gender",
                                {},
                                "{ ids: \"-\", texts: resultGenders, scores: resultGenderScores, "
                                "stables: resultGenderStables, values: resultFaceScores }"}});
    }

    std::shared_ptr<RequestInfo> makeRequest() {
        // Tied to the client's key and to `hub`, so what the job sends reaches kClient, where
        // progress() reads it.
        auto request = std::make_shared<RequestInfo>("VideoTrackObjectsClassify", kKey, kRequestID, &hub);
        request->addSubscribed("progress", 1);
        return request;
    }

    // Loads and starts the pipelines as Start does after its parameters,
    // then runs Wait; Wait's result. A Wait that hangs ends the test program.
    static bool run(RecordingJob& job) {
        // EXPECT rather than ASSERT, so a failed load is recorded but the run still goes on to
        // start and Wait.
        EXPECT_TRUE(job.CreatePipeline());
        job.startPipelines();
        return vexa::test::waitWithin(job);
    }

    // The "progress" payloads sent so far.
    std::vector<json> progress() {
        std::vector<json> payloads;
        // take() consumes: messages of other types read here are gone for later calls too.
        for (const json& message : take()) {
            // json::at throws when a message has no "msgtype" or no "progress".
            if (message.at("msgtype") == "progress") payloads.push_back(message.at("progress"));
        }
        return payloads;
    }
    static std::vector<json> withStatus(const std::vector<json>& payloads, const std::string& status) {
        std::vector<json> found;
        for (const json& p : payloads) {
            // A payload without "status" makes at throw.
            if (p.at("status") == status) found.push_back(p);
        }
        return found;
    }

    fs::path dir;

private:
    struct SubNode {
        const char* name;
        std::string type;
        const char* tag;
        AnswerOptions options;
        const char* outputs;
    };
    // Every node gets the same three inputs. The tag is written bare and the four numbers quoted,
    // as in main.yaml.
    void writeSub(const char* file, const std::vector<SubNode>& nodes) {
        std::ofstream out(dir / "tc" / file);
        out << "nodes:\n";
        for (const SubNode& n : nodes) {
            out << "  - name: " << n.name << "\n    type: " << n.type
                << "\n    inputs: { rgbFrame: rgbFrame, boxes: boxes, trackIDs: trackIDs }\n    outputs: " << n.outputs
                << "\n    options: { tag: " << n.tag << ", endAt: \"" << n.options.endAt << "\", throwAt: \""
                << n.options.throwAt << "\", delayAt: \"" << n.options.delayAt << "\", delayMs: \"" << n.options.delayMs
                << "\" }\n";
        }
    }
};

}  // namespace tc_test
