// "ScriptedPlateReader": answers each plate box with its annotated text and region.
#include "kvo/engine/NodeRegistry.hpp"
#include "nodes/AnnotatedObjects.hpp"

namespace kvo::nodes {

namespace {

using annotations::Detection;

// For each Detection that objects_.of returns, this node copies six of its fields into six
// parallel lists, in the order they were returned.
class ScriptedPlateReaderNode : public Node {
public:
    bool process(const NodeInputs& in, NodeOutputs& out) override {
        // A value local to this call; its length sets the length of every output list, so an empty
        // result yields six empty lists.
        const std::vector<Detection> answers = objects_.of(in);
        std::vector<std::string> strings, states;
        std::vector<float> stringScores, stateScores;
        std::vector<bool> stringStables, stateStables;
        // The six lists grow together, so index i of each list describes the same answer, and
        // consumers can pair them by position.
        for (const Detection& d : answers) {
            strings.push_back(d.plateString);
            stringScores.push_back(d.stringScore);
            stringStables.push_back(d.stringStable);
            states.push_back(d.region);
            stateScores.push_back(d.regionScore);
            stateStables.push_back(d.regionStable);
        }
        out.set("resultStrings", std::move(strings));
        out.set("resultStringScores", std::move(stringScores));
        out.set("resultStringStables", std::move(stringStables));
        // The region goes out under the "state" names: resultStates and its score and stability
        // lists carry d.region, d.regionScore and d.regionStable.
        out.set("resultStates", std::move(states));
        out.set("resultStateScores", std::move(stateScores));
        out.set("resultStateStables", std::move(stateStables));
        return true;
    }

private:
    // Built with this node's type name and the Plate object class; every answer that process()
    // emits comes from this helper.
    AnnotatedObjects objects_{"ScriptedPlateReader", annotations::ObjectClass::Plate};
};

NodeSpecification describe() {
    NodeSpecification s;
    s.description =
        "Stand-in plate reader: answers each box, in order, with the text and region annotated for the plate of "
        "its track id in the frame, found through the frame's origin.";
    // The inputs are declared by the same helper that process() queries rather than listed here.
    AnnotatedObjects::declareInputs(s);
    s.outputs["resultStrings"] = {VariantType::TextList, true, "plate text, empty when unread"};
    s.outputs["resultStringScores"] = {VariantType::FloatList, true, "plate text score"};
    s.outputs["resultStringStables"] = {VariantType::BoolList, true, "the plate text is final"};
    s.outputs["resultStates"] = {VariantType::TextList, true, "plate region (state), empty when unread"};
    s.outputs["resultStateScores"] = {VariantType::FloatList, true, "plate region score"};
    s.outputs["resultStateStables"] = {VariantType::BoolList, true, "the plate region is final"};
    return s;
}

// Constructed during static initialisation, under the same name given to objects_, with describe()
// supplying the specification and createNode building each instance.
const NodeRegistration registration("ScriptedPlateReader", describe, createNode<ScriptedPlateReaderNode>);

}  // namespace

}  // namespace kvo::nodes
