// "ScriptedDetections": replays annotated detections as a detector and tracker would report them.
#include "kvo/engine/NodeRegistry.hpp"
#include "nodes/AnnotationTimeline.hpp"
#include "nodes/DetectionFilter.hpp"

namespace kvo::nodes {

namespace {

using annotations::Detection;
using annotations::ObjectClass;

// Output port suffix of each class, in ObjectClass order.
const char* const kSuffixes[] = {"LP", "Vehicle", "Person", "Face"};

// The parallel lists of one class in one frame.
struct ClassLists {
    // Every list here holds one entry per detection of this class, in the order add() was called,
    // so entry i of each list describes the same detection. The first four are filled for every
    // class; the string and region lists only for plates, and the label, make-model and colour
    // lists only for vehicles.
    std::vector<float> detScores;
    std::vector<std::int32_t> trackIDs;
    std::vector<Rect<float>> trackBoxes;
    std::vector<Mat> trackCrops;
    std::vector<std::string> strings;
    std::vector<float> stringScores;
    std::vector<std::string> regions;
    std::vector<float> regionScores;
    std::vector<std::string> labels;
    std::vector<std::string> makeModels;
    std::vector<float> makeModelScores;
    std::vector<std::string> colors;
    std::vector<float> colorScores;

    // Appends one entry to the common lists and, depending on the class, to the plate or vehicle
    // lists; persons and faces fill only the common four. The crop is moved in, not copied.
    void add(const Detection& d, Mat crop) {
        detScores.push_back(d.score);
        trackIDs.push_back(d.trackId);
        trackBoxes.push_back(d.box);
        trackCrops.push_back(std::move(crop));
        if (d.objectClass == ObjectClass::Plate) {
            strings.push_back(d.plateString);
            stringScores.push_back(d.stringScore);
            regions.push_back(d.region);
            regionScores.push_back(d.regionScore);
        } else if (d.objectClass == ObjectClass::Vehicle) {
            labels.push_back(d.label);
            makeModels.push_back(d.makeModel);
            makeModelScores.push_back(d.makeModelScore);
            colors.push_back(d.color);
            colorScores.push_back(d.colorScore);
        }
    }

    // Moves each list into its port, named by the class suffix, leaving this object's lists
    // moved-from, so it is meant to be written once and then dropped. Plates and vehicles also set
    // their extra ports, matching the names describe() declares.
    void write(ObjectClass objectClass, NodeOutputs& out) {
        // The suffix is looked up by the enum's value, which relies on kSuffixes being in
        // ObjectClass order.
        const std::string suffix = kSuffixes[static_cast<int>(objectClass)];
        out.set("detScores" + suffix, std::move(detScores));
        out.set("trackIDs" + suffix, std::move(trackIDs));
        out.set("trackBoxes" + suffix, std::move(trackBoxes));
        out.set("trackCrops" + suffix, std::move(trackCrops));
        if (objectClass == ObjectClass::Plate) {
            out.set("stringsLP", std::move(strings));
            out.set("stringScoresLP", std::move(stringScores));
            out.set("regionsLP", std::move(regions));
            out.set("regionScoresLP", std::move(regionScores));
        } else if (objectClass == ObjectClass::Vehicle) {
            out.set("labelsVehicle", std::move(labels));
            out.set("makeModelsVehicle", std::move(makeModels));
            out.set("makeModelScoresVehicle", std::move(makeModelScores));
            out.set("colorsVehicle", std::move(colors));
            out.set("colorScoresVehicle", std::move(colorScores));
        }
    }
};

class ScriptedDetectionsNode : public Node {
public:
    // The filter settings are read from options once and kept const; an empty 'video' option
    // throws at construction.
    explicit ScriptedDetectionsNode(const NodeOptions& options)
        : video_(options.getText("video")),
          filter_(DetectionFilter::Settings{options.getTextList("enabledClasses"), options.getFloat("sizeThreshold"),
                                            options.getFloat("confidenceThreshold"),
                                            options.getTextList("labelGroups")}) {
        if (video_.empty()) throw Exception("option 'video' is empty");
    }

    // Read here like the video, so a broken file fails the running pipeline
    // rather than its construction.
    void open() override { timeline_ = AnnotationTimeline::besideVideo(video_, "ScriptedDetections"); }

    // The frame's timestamp selects its annotated detections from timeline_, and filter_ keeps
    // those that pass the configured class, size, confidence and label-group settings against the
    // frame. Each kept detection goes to the lists of its class with the frame's pixels under its
    // box. Every class then writes its lists, so all ports are set on every frame, empty when a
    // class had no detections.
    bool process(const NodeInputs& in, NodeOutputs& out) override {
        const Mat& image = in.get<Mat>("image");
        // One fresh set of lists per class, per frame, indexed by ObjectClass value like
        // kSuffixes.
        ClassLists lists[std::size(kSuffixes)];
        for (const Detection& d : filter_.select(timeline_.at(in.get<Rational>("timestamp")), image)) {
            lists[static_cast<int>(d.objectClass)].add(d, image.crop(d.box));
        }
        // Writing every class, not just those seen, keeps each required output present even when
        // its lists are empty.
        for (const ObjectClass c : annotations::kObjectClasses) lists[static_cast<int>(c)].write(c, out);
        return true;
    }

private:
    const std::string video_;
    const DetectionFilter filter_;
    // Filled by open(), not by the constructor.
    AnnotationTimeline timeline_;
};

// Declares the four ports that every class writes, under the same names ClassLists::write builds
// from the suffix.
void declareLists(NodeSpecification& s, const std::string& suffix, const std::string& what) {
    s.outputs["detScores" + suffix] = {VariantType::FloatList, true, "detection score of each " + what};
    s.outputs["trackIDs" + suffix] = {VariantType::IntList, true, "track id of each " + what};
    s.outputs["trackBoxes" + suffix] = {VariantType::RectList, true, "box of each " + what + ", inside the frame"};
    s.outputs["trackCrops" + suffix] = {VariantType::ImageList, true, "the frame under each box"};
}

NodeSpecification describe() {
    NodeSpecification s;
    s.description =
        "Stand-in detector and tracker: replays the detections annotated in '<video>.annotations.json' "
        "for each frame, filtered as configured, with crops cut from the frame.";
    s.inputs["image"] = {VariantType::Image, true, "the decoded frame"};
    s.inputs["timestamp"] = {VariantType::Timestamp, true, "the frame's time, which selects its annotations"};
    declareLists(s, "LP", "licence plate");
    s.outputs["stringsLP"] = {VariantType::TextList, true, "plate text"};
    s.outputs["stringScoresLP"] = {VariantType::FloatList, true, "plate text score"};
    s.outputs["regionsLP"] = {VariantType::TextList, true, "plate region"};
    s.outputs["regionScoresLP"] = {VariantType::FloatList, true, "plate region score"};
    declareLists(s, "Vehicle", "vehicle");
    s.outputs["labelsVehicle"] = {VariantType::TextList, true, "vehicle label (car, truck, ...)"};
    s.outputs["makeModelsVehicle"] = {VariantType::TextList, true, "make and model, pieces separated by ':'"};
    s.outputs["makeModelScoresVehicle"] = {VariantType::FloatList, true, "make and model score"};
    s.outputs["colorsVehicle"] = {VariantType::TextList, true, "vehicle colour"};
    s.outputs["colorScoresVehicle"] = {VariantType::FloatList, true, "vehicle colour score"};
    declareLists(s, "Person", "person");
    declareLists(s, "Face", "face");
    s.options["video"] = {OptionKind::Text, std::nullopt, "the input video; its annotations sit beside it"};
    DetectionFilter::declareOptions(s);
    // The default is an empty list, under which every plate region is kept.
    s.options["labelGroups"] = {OptionKind::TextList, "[ ]", "plate region groups kept; empty keeps every region"};
    return s;
}

const NodeRegistration registration("ScriptedDetections", describe, createNode<ScriptedDetectionsNode>);

}  // namespace

}  // namespace kvo::nodes
