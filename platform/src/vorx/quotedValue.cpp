// YAML quoted scalars in plug-in value texts.
#include "vorx/quotedValue.hpp"

#include <yaml-cpp/yaml.h>

namespace kvo::vorx {

namespace {

// Whether the quote that opens `text` closes only at its last character
// (the YAML reader would stop at an earlier one and drop the rest).
bool closesAtTheEnd(const std::string& text) {
    if (text.size() < 2 || (text.front() != '"' && text.front() != '\'') || text.back() != text.front()) return false;
    const char quote = text.front();
    const std::size_t last = text.size() - 1;
    for (std::size_t i = 1; i < last; ++i) {
        if (quote == '"' && text[i] == '\\') {
            ++i;  // an escaped character, a quote included
        } else if (text[i] == quote) {
            // Only '' (a quote inside a single-quoted scalar) may stand before the end.
            if (quote == '"' || i + 1 >= last || text[i + 1] != quote) return false;
            ++i;
        }
    }
    return true;
}

}  // namespace

std::string quotedValue(const std::string& text) {
    if (!closesAtTheEnd(text)) return text;
    try {
        const YAML::Node node = YAML::Load(text);
        // The tag "!" marks a quoted scalar.
        if (node.IsScalar() && node.Tag() == "!") return node.Scalar();
    } catch (const YAML::Exception&) {
    }
    return text;
}

}  // namespace kvo::vorx
