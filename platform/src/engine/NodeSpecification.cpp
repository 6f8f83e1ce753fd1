// Option kinds and checking an option text against its kind.
#include "kvo/engine/NodeSpecification.hpp"

#include "kvo/engine/ValueText.hpp"

namespace kvo {

// Gives the word used for each option kind in messages. A value outside the listed enumerators
// falls through the switch and gets "unknown".
const char* toString(OptionKind kind) {
    switch (kind) {
        case OptionKind::Text: return "text";
        case OptionKind::Int: return "integer";
        case OptionKind::Float: return "number";
        case OptionKind::Bool: return "boolean";
        case OptionKind::TextList: return "text list";
        case OptionKind::IntList: return "integer list";
        case OptionKind::FloatList: return "number list";
        case OptionKind::BoolList: return "boolean list";
    }
    return "unknown";
}

// Checks option text by running the matching valueText parser and discarding its result, so a text
// the parser rejects leaves as the parser's exception. The callers in PipelineConfig and
// PipelineGraph catch that exception and add the option and node to its message.
void checkOptionText(OptionKind kind, std::string_view text) {
    switch (kind) {
        // Free text has no syntax to check, so any string is accepted, including an empty one.
        case OptionKind::Text: return;
        case OptionKind::Int: valueText::parseInt(text); return;
        case OptionKind::Float: valueText::parseFloat(text); return;
        case OptionKind::Bool: valueText::parseBool(text); return;
        case OptionKind::TextList: valueText::parseList(text); return;
        case OptionKind::IntList: valueText::parseIntList(text); return;
        case OptionKind::FloatList: valueText::parseFloatList(text); return;
        case OptionKind::BoolList: valueText::parseBoolList(text); return;
    }
}

}  // namespace kvo
