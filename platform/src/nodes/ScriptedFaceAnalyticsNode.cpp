// "ScriptedFaceAnalytics": answers each face box with its annotated age, gender and face score.
#include "kvo/engine/NodeRegistry.hpp"
#include "nodes/AnnotatedObjects.hpp"

namespace kvo::nodes {

namespace {

using annotations::Detection;

class ScriptedFaceAnalyticsNode : public Node {
public:
    // objects_.of(in) gives the annotated face for each input box, and one entry per answer is
    // appended to each result list, so entry i of every list describes the same answer. resultIDs
    // is the trackIDs input passed on as it was received.
    bool process(const NodeInputs& in, NodeOutputs& out) override {
        const std::vector<Detection> answers = objects_.of(in);
        std::vector<float> ages, ageScores, genderScores, faceScores;
        // Stable flags are collected as std::vector<bool> for the BoolList ports.
        std::vector<bool> ageStables, genderStables;
        std::vector<std::string> genders;
        for (const Detection& d : answers) {
            ages.push_back(d.age);
            ageScores.push_back(d.ageScore);
            ageStables.push_back(d.ageStable);
            genders.push_back(d.gender);
            genderScores.push_back(d.genderScore);
            genderStables.push_back(d.genderStable);
            faceScores.push_back(d.faceScore);
        }
        out.set("resultIDs", in.get<std::vector<std::int32_t>>("trackIDs"));
        out.set("resultAges", std::move(ages));
        out.set("resultAgeScores", std::move(ageScores));
        out.set("resultAgeStables", std::move(ageStables));
        out.set("resultGenders", std::move(genders));
        out.set("resultGenderScores", std::move(genderScores));
        out.set("resultGenderStables", std::move(genderStables));
        out.set("resultFaceScores", std::move(faceScores));
        return true;
    }

private:
    // Looks up annotations of the Face class only; the name is passed along with it.
    AnnotatedObjects objects_{"ScriptedFaceAnalytics", annotations::ObjectClass::Face};
};

// The inputs are declared by AnnotatedObjects itself, so their names match what of() reads; the
// output names are the ones process sets.
NodeSpecification describe() {
    NodeSpecification s;
    s.description =
        "Stand-in face analytics: answers each box with the age, gender and face score annotated for the face of "
        "its track id in the frame, found through the frame's origin.";
    AnnotatedObjects::declareInputs(s);
    s.outputs["resultIDs"] = {VariantType::IntList, true, "the track ids written"};
    s.outputs["resultAges"] = {VariantType::FloatList, true, "age in years, 0 when unknown"};
    s.outputs["resultAgeScores"] = {VariantType::FloatList, true, "age score"};
    s.outputs["resultAgeStables"] = {VariantType::BoolList, true, "the age reading is final"};
    s.outputs["resultGenders"] = {VariantType::TextList, true, "gender, empty when unknown"};
    s.outputs["resultGenderScores"] = {VariantType::FloatList, true, "gender score"};
    s.outputs["resultGenderStables"] = {VariantType::BoolList, true, "the gender reading is final"};
    s.outputs["resultFaceScores"] = {VariantType::FloatList, true, "face quality score"};
    return s;
}

const NodeRegistration registration("ScriptedFaceAnalytics", describe, createNode<ScriptedFaceAnalyticsNode>);

}  // namespace

}  // namespace kvo::nodes
