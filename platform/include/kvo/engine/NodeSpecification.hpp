// A node type's contract: ports, options and how option texts are read.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kvo/engine/Variant.hpp"

namespace kvo {

// How a node reads an option text (see kvo/engine/ValueText.hpp).
enum class OptionKind : int { Text = 0, Int, Float, Bool, TextList, IntList, FloatList, BoolList };

const char* toString(OptionKind kind);

// Throws kvo::Exception when `text` is not a value of `kind`.
void checkOptionText(OptionKind kind, std::string_view text);

// What a node type offers: its ports, its options and whether it drives the
// pipeline as a source.
struct NodeSpecification {
    struct CommonMeta {
        VariantType type = VariantType::Text;
        // Inputs only: the node cannot run without a value on the port.
        bool required = true;
        std::string description;
    };
    struct OptionMeta {
        OptionKind kind = OptionKind::Text;
        // No default: the configuration must set the option.
        std::optional<std::string> defaultValue;
        std::string description;
    };

    std::map<std::string, CommonMeta> inputs;
    std::map<std::string, CommonMeta> outputs;
    std::map<std::string, OptionMeta> options;
    // A source produces one frame per pass until it reports its end; a
    // pipeline without sources and without exposed inputs runs a single pass.
    bool source = false;
    std::string description;
};

}  // namespace kvo
