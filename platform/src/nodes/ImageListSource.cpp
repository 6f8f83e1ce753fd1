// "ImageListSource": the pictures of a list of files, one per pass, each with its key.
#include <cstdint>
#include <string>
#include <vector>

#include "kvo/engine/NodeRegistry.hpp"
#include "nodes/readImageFile.hpp"

namespace kvo::nodes {

namespace {

class ImageListSource : public Node {
public:
    // The two options are paired by position, the key ids_[i] belonging to the file images_[i]; a
    // length mismatch throws here, so process never reads ids_ past its end.
    explicit ImageListSource(const NodeOptions& options)
        : images_(options.getTextList("images")),
          ids_(options.getIntList("ids")),
          refuseDamaged_(options.getBool("refuseDamaged")) {
        if (images_.size() != ids_.size()) {
            throw Exception("options 'images' and 'ids' differ in length (" + std::to_string(images_.size()) + " and " +
                            std::to_string(ids_.size()) + ")");
        }
    }

    // A source: each pass emits the next file in list order and returns false once all are used,
    // which ends the stream; an empty list ends it at the first pass.
    bool process(const NodeInputs&, NodeOutputs& out) override {
        if (next_ == images_.size()) return false;
        const std::string& path = images_[next_];
        // The damaged-picture policy comes from the option; otherwise a damaged picture is used as
        // far as it can be read, with a warning.
        out.set("image", readImageFile(path, refuseDamaged_));
        out.set("path", std::string(path));
        // The key goes out as a one-element list to fit the IntList port type.
        out.set("id", std::vector<std::int32_t>{ids_[next_]});
        // next_ advances only after the outputs are set, so a throwing read leaves it on the same
        // file.
        ++next_;
        return true;
    }

private:
    const std::vector<std::string> images_;
    const std::vector<std::int32_t> ids_;
    const bool refuseDamaged_;
    // Index of the next file to emit; it equals images_.size() once the list is used up.
    std::size_t next_ = 0;
};

NodeSpecification describe() {
    NodeSpecification s;
    s.description = "Decodes the listed picture files in order, one per pass; an unreadable one fails the run.";
    s.source = true;
    s.outputs["image"] = {VariantType::Image, true, "the picture, BGR"};
    s.outputs["path"] = {VariantType::Text, true, "its file path"};
    s.outputs["id"] = {VariantType::IntList, true, "its key, as a list of one"};
    s.options["images"] = {OptionKind::TextList, std::nullopt, "JPEG, PNG or BMP file paths"};
    s.options["ids"] = {OptionKind::IntList, std::nullopt, "one key per file"};
    s.options["refuseDamaged"] = {OptionKind::Bool, "false",
                                  "a picture the decoder finds cut short or corrupt fails the run; otherwise it is "
                                  "used as far as it can be read, with a warning"};
    return s;
}

const NodeRegistration registration("ImageListSource", describe, createNode<ImageListSource>);

}  // namespace

}  // namespace kvo::nodes
