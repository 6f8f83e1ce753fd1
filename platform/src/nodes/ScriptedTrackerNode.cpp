// "ScriptedTracker": replays annotated detections as one tracker's lists, every class together.
#include "kvo/engine/NodeRegistry.hpp"
#include "nodes/AnnotationTimeline.hpp"
#include "nodes/DetectionFilter.hpp"

namespace kvo::nodes {

namespace {

using annotations::Detection;
using annotations::ObjectClass;

// The label a tracker of every class gives: the class, or a vehicle's own label.
std::string trackLabel(const Detection& d) {
    // Vehicles keep their own annotated label, such as car or bus, instead of a class name. A
    // class that none of these four cases names falls out of the switch and gets an empty label.
    switch (d.objectClass) {
        case ObjectClass::Plate: return "licenseplate";
        case ObjectClass::Vehicle: return d.label;
        case ObjectClass::Person: return "person";
        case ObjectClass::Face: return "face";
    }
    return {};
}

// The constructor reads the options, open() loads the timeline beside the video, and each
// process() picks the frame's detections by timestamp, filters them and emits five parallel lists.
class ScriptedTrackerNode : public Node {
public:
    // The options are read once; the fourth filter setting is left default-constructed.
    explicit ScriptedTrackerNode(const NodeOptions& options)
        : video_(options.getText("video")),
          filter_(DetectionFilter::Settings{options.getTextList("enabledClasses"),
                                            options.getFloat("sizeThreshold"),
                                            options.getFloat("confidenceThreshold"),
                                            {}}) {
        // An empty path fails at construction, before open() would look for annotations beside it.
        if (video_.empty()) throw Exception("option 'video' is empty");
    }

    // Read here like the video, so a broken file fails the running pipeline
    // rather than its construction.
    void open() override { timeline_ = AnnotationTimeline::besideVideo(video_, "ScriptedTracker"); }

    bool process(const NodeInputs& in, NodeOutputs& out) override {
        const Mat& image = in.get<Mat>("image");
        std::vector<Rect<float>> boxes;
        std::vector<std::string> labels;
        std::vector<float> scores;
        std::vector<std::int32_t> ids;
        std::vector<Mat> crops;
        // timeline_.at picks the annotations for this frame's timestamp, and filter_.select, given
        // the image and the configured classes and thresholds, decides which of them are emitted
        // and in what order.
        for (const Detection& d : filter_.select(timeline_.at(in.get<Rational>("timestamp")), image)) {
            boxes.push_back(d.box);
            labels.push_back(trackLabel(d));
            scores.push_back(d.score);
            ids.push_back(d.trackId);
            // Each crop is cut with the same box that was pushed to boxes, so the crops stay
            // index-aligned with the boxes, labels, scores and ids.
            crops.push_back(image.crop(d.box));
        }
        out.set("trackBoxes", std::move(boxes));
        out.set("trackLabels", std::move(labels));
        out.set("trackScores", std::move(scores));
        out.set("trackIDs", std::move(ids));
        out.set("trackCrops", std::move(crops));
        return true;
    }

private:
    // video_ and filter_ are fixed at construction. timeline_ stays default until open() assigns
    // it, so process() relies on open() having run first.
    const std::string video_;
    const DetectionFilter filter_;
    AnnotationTimeline timeline_;
};

NodeSpecification describe() {
    NodeSpecification s;
    s.description =
        "Stand-in detector and tracker of every class at once: replays the detections annotated in "
        "'<video>.annotations.json' for each frame, filtered as configured, in file order, with crops cut from "
        "the frame.";
    s.inputs["image"] = {VariantType::Image, true, "the decoded frame"};
    s.inputs["timestamp"] = {VariantType::Timestamp, true, "the frame's time, which selects its annotations"};
    s.outputs["trackBoxes"] = {VariantType::RectList, true, "box of each detection, inside the frame"};
    s.outputs["trackLabels"] = {VariantType::TextList, true,
                                "licenseplate, face, person, or the vehicle's label (car, bus, ...)"};
    s.outputs["trackScores"] = {VariantType::FloatList, true, "detection score"};
    s.outputs["trackIDs"] = {VariantType::IntList, true, "track id"};
    s.outputs["trackCrops"] = {VariantType::ImageList, true, "the frame under each box"};
    // With no default (nullopt), a request must name the video, and the constructor also rejects
    // an empty name.
    s.options["video"] = {OptionKind::Text, std::nullopt, "the input video; its annotations sit beside it"};
    // Declares the filter's options; the constructor reads enabledClasses, sizeThreshold and
    // confidenceThreshold from the node options.
    DetectionFilter::declareOptions(s);
    // A replay has no tracker to choose; the option lets a request name one.
    s.options["trackerType"] = {OptionKind::Text, "", "the tracker a real pipeline would use; accepted and unused"};
    return s;
}

// Constructed during static initialisation; "ScriptedTracker" is also the name passed when the
// timeline is loaded.
const NodeRegistration registration("ScriptedTracker", describe, createNode<ScriptedTrackerNode>);

}  // namespace

}  // namespace kvo::nodes
