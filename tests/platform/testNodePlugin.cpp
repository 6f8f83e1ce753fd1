// A node library as the engine finds it on a search path: it registers its
// node type while it is loaded.
#include "kvo/engine/NodeRegistry.hpp"

namespace {

using IntList = std::vector<std::int32_t>;

class Twice : public kvo::Node {
public:
    bool process(const kvo::NodeInputs& in, kvo::NodeOutputs& out) override {
        IntList values = in.get<IntList>("in");
        for (auto& v : values) v *= 2;
        out.set("out", std::move(values));
        return true;
    }
};

kvo::NodeSpecification describe() {
    kvo::NodeSpecification nodeSpec;
    nodeSpec.inputs["in"] = {kvo::VariantType::IntList, true, ""};
    nodeSpec.outputs["out"] = {kvo::VariantType::IntList, true, ""};
    return nodeSpec;
}

const kvo::NodeRegistration registration("TestPluginTwice", describe, kvo::createNode<Twice>);

}  // namespace
