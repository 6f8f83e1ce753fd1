// "ImageRead": the picture of the file named on the input, one per pass.
#include <string>

#include "kvo/engine/NodeRegistry.hpp"
#include "nodes/readImageFile.hpp"

namespace kvo::nodes {

namespace {

class ImageRead : public Node {
public:
    // Each pass decodes the file named on the input with refuseDamaged false, so a damaged picture
    // is used as far as it can be read rather than failing the run. The path is passed on
    // unchanged so that later nodes know which file the image came from.
    bool process(const NodeInputs& in, NodeOutputs& out) override {
        const std::string& path = in.get<std::string>("path");
        out.set("image", readImageFile(path, false));
        out.set("path", std::string(path));
        return true;
    }
};

NodeSpecification describe() {
    NodeSpecification s;
    s.description =
        "Decodes the picture file named on 'path'; an unreadable one fails the run, a damaged one is used as far as "
        "it can be read, with a warning.";
    s.inputs["path"] = {VariantType::Text, true, "a JPEG, PNG or BMP file path"};
    s.outputs["image"] = {VariantType::Image, true, "the picture, BGR"};
    s.outputs["path"] = {VariantType::Text, true, "the path, passed on"};
    return s;
}

const NodeRegistration registration("ImageRead", describe, createNode<ImageRead>);

}  // namespace

}  // namespace kvo::nodes
