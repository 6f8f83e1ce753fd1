// Node types that stand in for the track-and-classify pipelines in tests.
#include "tests/track_classify/TCTestNodes.h"

#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "kvo/engine/NodeRegistry.hpp"

namespace tc_test {

// Shared by every Frames node in the process: open adds one and close takes one away, so after a
// run it is zero only if every opened source was also closed.
std::atomic<int> framesOpen{0};

namespace {

using kvo::OptionKind;
using kvo::VariantType;
using IntList = std::vector<std::int32_t>;

// Guards passesByTag; Answer::process, answerPasses and resetAnswerPasses each take it before
// touching the map.
std::mutex passesMutex;
// Ordered id lists per tag; Answer nodes that share a tag append to the same list, in whatever
// order their passes take the lock.
std::map<std::string, std::vector<IntList>> passesByTag;

class Frames : public kvo::Node {
public:
    // Options are read once; an -1 "At" option never matches, because next_ starts at 0 and only
    // grows.
    explicit Frames(const kvo::NodeOptions& o)
        : count_(o.getInt("count")),
          zeroAt_(o.getInt("zeroAt")),
          farAt_(o.getInt("farAt")),
          failAt_(o.getInt("failAt")),
          labels_(o.getTextList("labels")) {}
    void open() override { ++framesOpen; }
    void close() noexcept override { --framesOpen; }
    bool process(const kvo::NodeInputs&, kvo::NodeOutputs& out) override {
        // The count check comes first, so a count of -1 never ends the stream, count 25 ends it on
        // the 26th call (next_ 25), and a failAt at or past count never throws.
        if (count_ >= 0 && next_ >= count_) return false;
        // next_ is not advanced before the throw, so any later call at the same index throws
        // again.
        if (next_ == failAt_) throw std::runtime_error("frames broke");
        IntList ids;
        std::vector<kvo::Rect<float>> boxes;
        // Ids count from 1 and boxes step 10 along x: labels {car, person} give ids {1, 2} and 8
        // by 8 boxes at x 0 and x 10.
        for (std::size_t k = 0; k < labels_.size(); ++k) {
            ids.push_back(static_cast<std::int32_t>(k + 1));
            boxes.push_back({10.0f * static_cast<float>(k), 0, 8, 8});
        }
        out.set("trackIDs", std::move(ids));
        out.set("trackBoxes", std::move(boxes));
        out.set("trackLabels", std::vector<std::string>(labels_));
        out.set("trackScores", std::vector<float>(labels_.size(), 0.5f));
        out.set("trackCrops", std::vector<kvo::Mat>(labels_.size(), kvo::Mat(4, 4)));
        // Frame 0 is 4 by 4 and frame 3 is 4 by 7.
        out.set("image", kvo::Mat(4, 4 + next_));
        // farAt is tested first, so it wins if zeroAt names the same frame; otherwise frame 50
        // gets 50/25, that is 2 s.
        out.set("timestamp",
                next_ == farAt_ ? kvo::Rational{kFarSeconds, 1} : kvo::Rational{next_, next_ == zeroAt_ ? 0 : 25});
        // Advanced only after every output is set, so each frame index is emitted at most once.
        ++next_;
        return true;
    }

private:
    const int count_;
    const int zeroAt_;
    const int farAt_;
    const int failAt_;
    const std::vector<std::string> labels_;
    // Index of the frame the next call emits.
    int next_ = 0;
};

class Answer : public kvo::Node {
public:
    explicit Answer(const kvo::NodeOptions& o)
        : tag_(o.getText("tag")),
          text_(o.getText("text")),
          endAt_(o.getInt("endAt")),
          throwAt_(o.getInt("throwAt")),
          delayAt_(o.getInt("delayAt")),
          delayMs_(o.getInt("delayMs")) {}
    bool process(const kvo::NodeInputs& in, kvo::NodeOutputs& out) override {
        // The pass count also advances on the calls that end, throw or sleep, and the first pass
        // is 0.
        const int pass = pass_++;
        // endAt is tested before throwAt, so if both name one pass the run ends without a throw,
        // and that pass records nothing.
        if (pass == endAt_) return false;
        if (pass == throwAt_) throw std::runtime_error("answer broke");
        // After the sleep the pass goes on to answer as usual.
        if (pass == delayAt_) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_));
        // Only trackIDs is read; rgbFrame and boxes are declared as inputs but unused here.
        const IntList& ids = in.get<IntList>("trackIDs");
        {
            std::lock_guard lock(passesMutex);
            passesByTag[tag_].push_back(ids);
        }
        out.set("ids", IntList(ids));
        // Every output is parallel to ids, one entry per id.
        out.set("texts", std::vector<std::string>(ids.size(), text_));
        out.set("scores", std::vector<float>(ids.size(), 0.5f));
        out.set("stables", std::vector<bool>(ids.size(), false));
        out.set("values", std::vector<float>(ids.size(), 30.0f));
        return true;
    }

private:
    const std::string tag_;
    const std::string text_;
    const int endAt_;
    const int throwAt_;
    const int delayAt_;
    const int delayMs_;
    int pass_ = 0;
};

// A source with no inputs; by default it emits 25 frames of one "car" track, and the "video"
// option is declared but never read by Frames.
kvo::NodeSpecification describeFrames() {
    kvo::NodeSpecification contract;
    contract.source = true;
    contract.outputs["trackIDs"] = {VariantType::IntList, true, ""};
    contract.outputs["trackBoxes"] = {VariantType::RectList, true, ""};
    contract.outputs["trackLabels"] = {VariantType::TextList, true, ""};
    contract.outputs["trackScores"] = {VariantType::FloatList, true, ""};
    contract.outputs["trackCrops"] = {VariantType::ImageList, true, ""};
    contract.outputs["image"] = {VariantType::Image, true, ""};
    contract.outputs["timestamp"] = {VariantType::Timestamp, true, ""};
    contract.options["count"] = {OptionKind::Int, "25", ""};
    contract.options["zeroAt"] = {OptionKind::Int, "-1", ""};
    contract.options["farAt"] = {OptionKind::Int, "-1", ""};
    contract.options["failAt"] = {OptionKind::Int, "-1", ""};
    contract.options["labels"] = {OptionKind::TextList, "[car]", ""};
    contract.options["video"] = {OptionKind::Text, "", "ignored: takes the job's VIDEO_IN"};
    return contract;
}

kvo::NodeSpecification describeAnswer() {
    kvo::NodeSpecification contract;
    contract.inputs["rgbFrame"] = {VariantType::Image, true, ""};
    contract.inputs["boxes"] = {VariantType::RectList, true, ""};
    contract.inputs["trackIDs"] = {VariantType::IntList, true, ""};
    contract.outputs["ids"] = {VariantType::IntList, true, ""};
    contract.outputs["texts"] = {VariantType::TextList, true, ""};
    contract.outputs["scores"] = {VariantType::FloatList, true, ""};
    contract.outputs["stables"] = {VariantType::BoolList, true, ""};
    contract.outputs["values"] = {VariantType::FloatList, true, ""};
    contract.options["tag"] = {OptionKind::Text, "", ""};
    contract.options["text"] = {OptionKind::Text, "x", ""};
    // Defaults of -1 leave ending, throwing and sleeping off.
    for (const char* at : {"endAt", "throwAt", "delayAt"}) contract.options[at] = {OptionKind::Int, "-1", ""};
    contract.options["delayMs"] = {OptionKind::Int, "0", ""};
    return contract;
}

// Registered during static initialisation; testNodesRegistered reports whether both took.
const kvo::NodeRegistration framesRegistration("TestTCFrames", describeFrames, kvo::createNode<Frames>);
const kvo::NodeRegistration answerRegistration("TestTCAnswer", describeAnswer, kvo::createNode<Answer>);

}  // namespace

// Returns a copy made under the lock, so the caller can read it while nodes keep appending; an
// unknown tag gives an empty list.
std::vector<IntList> answerPasses(const std::string& tag) {
    std::lock_guard lock(passesMutex);
    const auto found = passesByTag.find(tag);
    return found == passesByTag.end() ? std::vector<IntList>{} : found->second;
}

void resetAnswerPasses() {
    std::lock_guard lock(passesMutex);
    passesByTag.clear();
}

bool testNodesRegistered() { return framesRegistration.registered() && answerRegistration.registered(); }

}  // namespace tc_test
