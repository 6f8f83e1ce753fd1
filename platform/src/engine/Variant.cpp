// Variant type names and the wrong-type failure.
#include "kvo/engine/Variant.hpp"

namespace kvo {

// These names appear in diagnostics such as the validator's type mismatch. A value outside the
// listed enumerators gives "unknown".
const char* toString(VariantType type) {
    switch (type) {
        case VariantType::Text: return "text";
        case VariantType::IntList: return "int list";
        case VariantType::FloatList: return "float list";
        case VariantType::TextList: return "text list";
        case VariantType::BoolList: return "bool list";
        case VariantType::RectList: return "rect list";
        case VariantType::Image: return "image";
        case VariantType::ImageList: return "image list";
        case VariantType::Timestamp: return "timestamp";
        case VariantType::FloatListList: return "float list list";
    }
    return "unknown";
}

// Example message: "value holds a text, read as a image".
void Variant::throwWrongType(VariantType wanted) const {
    throw Exception(std::string("value holds a ") + toString(type()) + ", read as a " + toString(wanted));
}

}  // namespace kvo
