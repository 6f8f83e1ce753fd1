// Formatting, escaping, node identifiers and port rows of the dot text.
#include "tools/flowplot/dotText.hpp"

#include <cstdarg>
#include <limits>
#include <numeric>
#include <regex>
#include <vector>

namespace flowplot {

namespace detail {

// vsnprintf consumes its va_list, so a copy is taken first. The first call measures the length and
// the second call writes the text.
std::string formatChecked(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    // A negative length means formatting failed, so the empty text is returned.
    if (length < 0) {
        va_end(again);
        return {};
    }
    // Adds one byte for the terminating null that vsnprintf writes.
    std::vector<char> buffer(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(buffer.data(), buffer.size(), format, again);
    va_end(again);
    return std::string(buffer.data());
}

}  // namespace detail

namespace {

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so the "&" inside "&amp;" is never matched
    // again. "a&b" becomes "a&amp;b" in one pass.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

}  // namespace

std::string escapeHtml(const std::string& text) {
    std::string out = text;
    // The ampersand is done first so that the "&" of later entities is not escaped a second time.
    replaceAll(out, "&", "&amp;");
    replaceAll(out, "<", "&lt;");
    replaceAll(out, ">", "&gt;");
    replaceAll(out, "\"", "&quot;");
    return out;
}

std::string dotNodeId(const std::string& type, int index) {
    // The pattern is compiled once, on the first call.
    static const std::regex kReplaced("([<>, :])");
    return std::regex_replace(type, kReplaced, "P") + std::to_string(index);
}

std::int32_t rowWidth(std::int32_t inputs, std::int32_t outputs) {
    const std::int32_t fallback = std::max({inputs, outputs, std::int32_t{1}});
    if (inputs <= 0 || outputs <= 0) return fallback;
    // Dividing before multiplying keeps the intermediate small, and int64 holds the product. With
    // 4 and 6: gcd 2, then 4/2·6 = 12.
    const std::int64_t width = static_cast<std::int64_t>(inputs / std::gcd(inputs, outputs)) * outputs;
    if (width > std::numeric_limits<std::int32_t>::max()) return fallback;
    return static_cast<std::int32_t>(width);
}

std::string portRow(PortMap ports, const std::map<std::string, PortStyle>& portStyles, std::int32_t colspan,
                    bool thin) {
    if (ports.empty()) return {};
    std::string row = "<tr>";
    for (const auto& [port, stream] : ports) {
        const auto found = portStyles.find(port);
        // A port without a style is drawn with the default PortStyle.
        const PortStyle style = found == portStyles.end() ? PortStyle{} : found->second;
        std::string colour = "color=\"" + style.color + "\"";
        std::string fill = style.bgcolor;
        if (thin) {
            // A white fill would make a thin bar invisible, so the bar takes the port colour
            // instead.
            if (fill == "#FFFFFF") fill = style.color;
            colour += " border=\"0\"";
        }
        row += formatString(
            "<td port=\"%s\" colspan=\"%d\" cellpadding=\"%d\" %s %s><font point-size=\"%d\">%s</font></td>",
            escapeHtml(stream), colspan, thin ? 1 : 2, colour, "bgcolor=\"" + fill + "\"", thin ? 1 : 10,
            thin ? std::string(" ") : escapeHtml(port));
    }
    return row + "</tr>";
}

bool hasOnlyDefaultInput(const PortMap& configuredInputs) {
    // Exactly one configured input, and it is named "input".
    return configuredInputs.size() == 1 && configuredInputs.begin()->first == "input";
}

bool hasOnlyDefaultOutput(const PortMap& configuredOutputs) {
    return configuredOutputs.size() == 1 && configuredOutputs.begin()->first == "output";
}

}  // namespace flowplot
