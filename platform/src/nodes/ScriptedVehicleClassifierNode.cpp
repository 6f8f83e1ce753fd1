// "ScriptedVehicleClassifier": answers each vehicle box with its annotated make, model and colour.
#include "kvo/engine/NodeRegistry.hpp"
#include "nodes/AnnotatedObjects.hpp"

namespace kvo::nodes {

namespace {

using annotations::Detection;

// For each answer from objects_.of, the make-and-model and colour readings are copied into six
// parallel lists, and the incoming track ids are passed through.
class ScriptedVehicleClassifierNode : public Node {
public:
    bool process(const NodeInputs& in, NodeOutputs& out) override {
        // A value local to this call; its length sets the length of the six reading lists, which
        // are empty when it is empty.
        const std::vector<Detection> answers = objects_.of(in);
        std::vector<std::string> makeModels, colors;
        std::vector<float> makeModelScores, colorScores;
        std::vector<bool> makeModelStables, colorStables;
        // The lists grow together, so index i of each list describes the same vehicle answer.
        for (const Detection& d : answers) {
            makeModels.push_back(d.makeModel);
            makeModelScores.push_back(d.makeModelScore);
            makeModelStables.push_back(d.makeModelStable);
            colors.push_back(d.color);
            colorScores.push_back(d.colorScore);
            colorStables.push_back(d.colorStable);
        }
        // resultIDs is the trackIDs input unchanged, not built from the answers. Pairing it by
        // position with the other lists depends on objects_.of returning one answer per incoming
        // id, in the same order.
        out.set("resultIDs", in.get<std::vector<std::int32_t>>("trackIDs"));
        out.set("makeModels", std::move(makeModels));
        out.set("makeModelScores", std::move(makeModelScores));
        out.set("makeModelStables", std::move(makeModelStables));
        out.set("colors", std::move(colors));
        out.set("colorScores", std::move(colorScores));
        out.set("colorStables", std::move(colorStables));
        return true;
    }

private:
    // Built with this node's type name and the Vehicle object class; every reading this node emits
    // comes from this helper.
    AnnotatedObjects objects_{"ScriptedVehicleClassifier", annotations::ObjectClass::Vehicle};
};

NodeSpecification describe() {
    NodeSpecification s;
    s.description =
        "Stand-in make, model and colour classifier: answers each box with the reading annotated for the vehicle "
        "of its track id in the frame, found through the frame's origin.";
    // The inputs are declared by the same helper that process() queries, trackIDs among them,
    // since process() reads it directly.
    AnnotatedObjects::declareInputs(s);
    s.outputs["resultIDs"] = {VariantType::IntList, true, "the track ids written"};
    s.outputs["makeModels"] = {VariantType::TextList, true, "type:make:model:extra, empty when unknown"};
    s.outputs["makeModelScores"] = {VariantType::FloatList, true, "make and model score"};
    s.outputs["makeModelStables"] = {VariantType::BoolList, true, "the make and model reading is final"};
    s.outputs["colors"] = {VariantType::TextList, true, "colour, empty when unknown"};
    s.outputs["colorScores"] = {VariantType::FloatList, true, "colour score"};
    s.outputs["colorStables"] = {VariantType::BoolList, true, "the colour reading is final"};
    return s;
}

// Constructed during static initialisation under the same name given to objects_.
const NodeRegistration registration("ScriptedVehicleClassifier", describe, createNode<ScriptedVehicleClassifierNode>);

}  // namespace

}  // namespace kvo::nodes
