// The detect-and-analyse reader over a stand-in frame source: frames whose
// time has no microseconds are skipped whole, the next keep their own values.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "jobs/common/boxText.h"
#include "jobs/detect_analyze/PplnWrapDetectAnalyze.h"
#include "kvo/engine/NodeRegistry.hpp"
#include "kvo/log/charge.hpp"
#include "server/VexaConfig.h"
#include "tests/support/HangGuard.h"
#include "tests/support/HubFixture.h"
#include "tests/support/LogCapture.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The source's frame count. The annotated video has 25 frames, so every index it produces has an
// annotation.
constexpr int kFrames = 21;

// "TestDAFrames" (source): frame i at i/25 s, i/0 at "zeroAt" and 10^13/1 s
// at "farAt", each a 64 x 48 image.
class Frames : public kvo::Node {
public:
    // Both options default to -1, which matches no frame index, so no frame is altered.
    explicit Frames(const kvo::NodeOptions& o) : zeroAt_(o.getInt("zeroAt")), farAt_(o.getInt("farAt")) {}
    // Returns false after frame 20, which ends the source. A normal frame i is at i/25 s, so frame
    // 10 is at 400000 µs. 10^13 s is 10^19 µs, past the largest signed 64-bit value of about 9.22
    // × 10^18.
    bool process(const kvo::NodeInputs&, kvo::NodeOutputs& out) override {
        if (next_ >= kFrames) return false;
        out.set("image", kvo::Mat(48, 64));
        out.set("timestamp",
                next_ == farAt_ ? kvo::Rational{10000000000000, 1} : kvo::Rational{next_, next_ == zeroAt_ ? 0 : 25});
        ++next_;
        return true;
    }

private:
    const int zeroAt_;
    const int farAt_;
    int next_ = 0;
};

kvo::NodeSpecification describeFrames() {
    kvo::NodeSpecification contract;
    contract.source = true;
    contract.outputs["image"] = {kvo::VariantType::Image, true, ""};
    contract.outputs["timestamp"] = {kvo::VariantType::Timestamp, true, ""};
    contract.options["zeroAt"] = {kvo::OptionKind::Int, "-1", ""};
    contract.options["farAt"] = {kvo::OptionKind::Int, "-1", ""};
    return contract;
}

// Registered during static initialisation. SetUp asserts that this happened before any pipeline
// names the type.
const kvo::NodeRegistration framesRegistration("TestDAFrames", describeFrames, kvo::createNode<Frames>);

// The job's pipeline with the stand-in source in place of the video: the
// scripted detector and the statistics node read its frames.
std::string mainPipeline(int zeroAt, int farAt) {
    std::string streams;
    for (const char* kind : {"LP", "Vehicle", "Person", "Face"}) {
        for (const char* base : {"detScores", "trackIDs", "trackBoxes", "trackCrops"}) {
            streams += std::string("      ") + base + kind + ": " + base + kind + "\n";
        }
        if (std::string(kind) == "LP") {
            for (const char* own : {"strings", "stringScores", "regions", "regionScores"}) {
                streams += std::string("      ") + own + "LP: " + own + "LP\n";
            }
        }
        if (std::string(kind) == "Vehicle") {
            for (const char* own : {"labels", "makeModels", "makeModelScores", "colors", "colorScores"}) {
                streams += std::string("      ") + own + "Vehicle: " + own + "Vehicle\n";
            }
        }
    }
    return "parameters:\n  VIDEO_IN: ~\n  enabledClasses: \"[ person ]\"\n  sizeThreshold: \"0\"\n"
           "  targetRate: \"0\"\n  confidenceThreshold: \"0\"\n  labelGroups: \"[ ]\"\n"
           "nodes:\n"
           "  - name: source\n    type: TestDAFrames\n"
           "    outputs: { image: oneVideoFrame, timestamp: oneFrameTimestamp }\n"
           "    options: { zeroAt: \"" +
           std::to_string(zeroAt) + "\", farAt: \"" + std::to_string(farAt) +
           "\" }\n"
           "  - name: detect\n    type: ScriptedDetections\n"
           "    inputs: { image: oneVideoFrame, timestamp: oneFrameTimestamp }\n    outputs:\n" +
           streams +
           "    options: { video: \"${VIDEO_IN}\", enabledClasses: \"${enabledClasses}\" }\n"
           "  - name: stats\n    type: FrameStatistics\n"
           "    inputs: { timestamp: oneFrameTimestamp, persons: trackIDsPerson }\n"
           "    outputs: { stats: oneStats }\n";
}

class DAReader : public OneClientHubTest {
protected:
    void SetUp() override {
        OneClientHubTest::SetUp();
        ASSERT_TRUE(framesRegistration.registered());
        // The directory is named after the process id, so test programs running at the same time
        // do not share files.
        dir = fs::temp_directory_path() / ("vexa-da-reader-" + std::to_string(::getpid()));
        fs::create_directories(dir / "da");
        ::setenv("DIR_PIPELINES_BASE", dir.c_str(), 1);
        std::ofstream(dir / "cfg") << "PipelineDetectAnalyzeFolder:da\nPipelineDetectAnalyzeMain:main.yaml\n";
        // The configuration names folder "da" and file "main.yaml" under DIR_PIPELINES_BASE, which
        // is where run writes the pipeline.
        VexaConfig::Create((dir / "cfg").string());
        // One person on every annotated frame, its box at x = the frame's index.
        video = dir / "video.mp4";
        // The video file is empty. The detections come from the annotations file beside it: 25
        // frames, each with person track 1 and a box whose x is the frame's index.
        std::ofstream(video) << "";
        json frames = json::array();
        for (int i = 0; i < 25; ++i) {
            frames.push_back(
                {{"index", i},
                 {"objects", {{{"class", "person"}, {"trackId", 1}, {"box", {i, 0, 4, 4}}, {"score", 0.5}}}}});
        }
        std::ofstream(video.string() + ".annotations.json")
            << json({{"fps", 25}, {"frameCount", 25}, {"frames", frames}}).dump();
    }
    void TearDown() override {
        ::unsetenv("DIR_PIPELINES_BASE");
        // Loads the configuration from a path that does not exist, so later tests do not see this
        // test's folders.
        VexaConfig::Create("/nonexistent/vexaServerConfig.cfg");
        fs::remove_all(dir);
        OneClientHubTest::TearDown();
    }

    // Runs a job to its end, as a worker does under `charge`; Wait's result. A
    // Wait that hangs ends the test program.
    bool run(int zeroAt, int farAt, const std::string& charge = {}) {
        // Rewritten on each call, so every run uses its own zeroAt and farAt.
        std::ofstream(dir / "da" / "main.yaml") << mainPipeline(zeroAt, farAt);
        auto request = std::make_shared<RequestInfo>("VideoDetectAnalyze", kKey, 7, &hub);
        request->setString("videoPath", video.string());
        request->setListString("detectionTypes", {"person"});
        // The subscription to "frame" is what makes frame messages reach the hub for
        // framePayloads.
        request->addSubscribed("frame", 1);
        PplnWrapDetectAnalyze job(request);
        EXPECT_TRUE(job.CreatePipeline());
        {
            // Start runs under the charge, and Wait below does too, in its own scope because it
            // runs inside returnsWithin.
            const kvo::log::ChargeScope scope(charge);
            EXPECT_TRUE(job.Start());
        }
        return vexa::test::returnsWithin(
            "Wait",
            [&] {
                const kvo::log::ChargeScope scope(charge);
                json result = json::object();
                return job.Wait(result);
            },
            vexa::test::kHangGuard);
    }

    // take empties what the hub has collected, and only the frame payloads are kept.
    std::vector<json> framePayloads() {
        std::vector<json> frames;
        for (const json& message : take()) {
            if (message.at("msgtype") == "frame") frames.push_back(message.at("frame"));
        }
        return frames;
    }

    fs::path dir;
    fs::path video;
};

}  // namespace

TEST_F(DAReader, AFrameWithoutMicrosecondsIsSkippedAndTheNextStayAligned) {
    const struct {
        const char* what;
        int zeroAt, farAt, skipped;
        const char* line;
    } cases[] = {
        {"zero denominator", 0, -1, 0,
         "ERROR zero denominator in frame timestamp  countFramesProgress=0  frame skipped"},
        {"microseconds beyond 64 bits", -1, 10, 10,
         "ERROR frame timestamp out of range 10000000000000/1 s  countFramesProgress=10  frame skipped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vexa::test::LogCapture log;
        EXPECT_TRUE(run(c.zeroAt, c.farAt));
        const std::vector<json> frames = framePayloads();
        // One frame is skipped, so 20 of the 21 arrive.
        ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames - 1));
        int index = 0;
        for (const json& frame : frames) {
            // Steps over the skipped index once. For example, with frame 10 skipped, the eleventh
            // payload has index 11, timestamp 11 × 40000 = 440000 µs and box x 11, so later frames
            // keep their own time and detections instead of taking their neighbour's.
            if (index == c.skipped) ++index;
            EXPECT_EQ(frame.at("timestamp"), index * 40000) << index;
            // The frame's detections came with it: the box's x is its index.
            EXPECT_EQ(frame.at("objects").at(0).at("box"), boxToString({static_cast<float>(index), 0, 4, 4})) << index;
            ++index;
        }
        // The skip is logged exactly once with the frame's progress count, and it is the output
        // reader's only error.
        EXPECT_EQ(log.countContaining(c.line), 1u);
        EXPECT_EQ(log.countContaining("PplnWrapDetectAnalyze.OutputReader: ERROR"), 1u);
    }
}

// The frames go out from the job's output reader, a thread of its own: it
// writes for the client whose request started the job.
TEST_F(DAReader, TheOutputReaderWritesForTheRequestsClient) {
    // "key aaaaaaaa" is the charge the job's calls run under.
    EXPECT_TRUE(run(-1, -1, "key aaaaaaaa"));
    const std::vector<std::string> charges = log.chargesFor(kClient);
    ASSERT_EQ(framePayloads().size(), static_cast<std::size_t>(kFrames));
    // Every write for the client carries the charge the job was started under, including those
    // from the output reader's own thread.
    EXPECT_EQ(charges, std::vector<std::string>(charges.size(), "key aaaaaaaa"));
}
